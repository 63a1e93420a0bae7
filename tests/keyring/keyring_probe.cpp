// One keyring job in a process of its own, for the tests: another process, or another session
// bus, than the test's.
//   keyring_probe BOUND_MS read|write|remove BASE_URL USER_ID [TOKEN]
// prints one line: "<outcome> <failure> available=<0|1> changes=<n>[ <token>]".

#include "token_keyring.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>

namespace {

// These words are the first field of the printed line, which the keyring tests compare as text, so
// a changed word must change there too.
const char* outcomeName(TokenKeyring::Outcome outcome)
{
    switch (outcome) {
    case TokenKeyring::Outcome::Found:
        return "found";
    case TokenKeyring::Outcome::NotFound:
        return "not-found";
    case TokenKeyring::Outcome::Done:
        return "done";
    case TokenKeyring::Outcome::Unavailable:
        return "unavailable";
    }
    return "?";
}

// Second field of the line; a job that succeeded prints "none" here.
const char* failureName(TokenKeyring::Failure failure)
{
    switch (failure) {
    case TokenKeyring::Failure::None:
        return "none";
    case TokenKeyring::Failure::NoService:
        return "no-service";
    case TokenKeyring::Failure::Refused:
        return "refused";
    case TokenKeyring::Failure::TimedOut:
        return "timed-out";
    case TokenKeyring::Failure::Other:
        return "other";
    }
    return "?";
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString op = args.value(2);
    // The program's own name counts as an argument, so read and remove need five entries and write
    // a sixth for the token. A token given to read or remove is ignored, which lets callers pass
    // the same arguments for each operation.
    if (args.size() < 5 || (op == QLatin1String("write") && args.size() < 6)) {
        std::fprintf(stderr, "usage: keyring_probe BOUND_MS read|write|remove BASE_URL USER_ID [TOKEN]\n");
        return 2;
    }
    TokenKeyring keyring{std::chrono::milliseconds(args.at(1).toLongLong())};
    int changes = 0;
    // Connected before the job is created, so a change of availability during the job is counted.
    QObject::connect(&keyring, &TokenKeyring::availableChanged, [&] { ++changes; });

    QCoro::Task<TokenKeyring::Result> job = op == QLatin1String("read") ? keyring.read(args.at(3), args.at(4))
        : op == QLatin1String("write") ? keyring.write(args.at(3), args.at(4), args.at(5))
                                       : keyring.remove(args.at(3), args.at(4));
    // The result is printed and the event loop ended from this callback, since the job may finish
    // only after exec() has started.
    job.then([&](const TokenKeyring::Result& result) {
        // The last separator is printed only with a token, so a line without one ends right after
        // the count, as in "done none available=1 changes=0".
        std::printf("%s %s available=%d changes=%d%s%s\n", outcomeName(result.outcome), failureName(result.failure),
                    int(keyring.available()), changes, result.token.isEmpty() ? "" : " ", qPrintable(result.token));
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    // quit() makes this return 0 even when the keyring was unavailable; callers must read the
    // outcome from the line, not from the exit code.
    return app.exec();
}
