// A page of 50 older messages arriving for a group conversation that holds 10 000, through the
// real frame path (parse, decode, store, the model's insert notifications, the session list), set
// against the same frame decoded and dropped by a link with no store behind it. The goal: the
// whole arrival costs at most 1.5x the decoding alone, so a page costs the same in any room.
//
// Samples of both are taken in shuffled order, 50 rows are removed again after each arrival
// (untimed) so the room stays at 10 000, and the medians are compared (the machine is shared).

#include "app_models.h"
#include "app_state.h"
#include "app_state_test_access.h"
#include "list_models.h"
#include "verdict.h"
#include "ws_service_test_access.h"

#include <QCoreApplication>
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRoom = 10000;
constexpr int kPage = 50;

boost::json::object message(const std::string& id, std::int64_t time)
{
    return boost::json::object{
        {"id", id},          {"from", "p"},
        {"fromName", "Pat"}, {"content", "a realistic line of chat text, neither short nor long"},
        {"time", time},      {"gid", "G1"}};
}

QString pageText(int round)
{
    boost::json::array messages;
    for (int i = 0; i < kPage; ++i)
        messages.push_back(message("p" + std::to_string(round) + "_" + std::to_string(i), 1600000000000 + i));
    boost::json::object page{{"type", "history"},
                             {"room", boost::json::object{{"type", "group"}, {"id", "G1"}}},
                             {"before", "h0"},
                             {"messages", std::move(messages)},
                             {"more", true}};
    return QString::fromStdString(boost::json::serialize(page));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 400;

    AppState state;
    AppModels models{state};  // as in the app: the long-lived models follow the store
    ConversationModel model(&state, QStringLiteral("group"), QStringLiteral("G1"));
    {
        boost::json::array messages;
        for (int i = 0; i < kRoom; ++i)
            messages.push_back(message("h" + std::to_string(i), 1700000000000 + i));
        boost::json::object hello{
            {"type", "hello"},
            {"self", boost::json::object{{"id", "me"}, {"username", "me"}}},
            {"features", boost::json::array{"history"}},
            {"groups",
             boost::json::array{boost::json::object{
                 {"id", "G1"}, {"name", "bench"}, {"owner", "me"}, {"members", boost::json::array{"me", "p"}}}}},
            {"groupMsgs", boost::json::object{{"G1", std::move(messages)}}}};
        WsServiceTestAccess::handle(state.ws(), hello);
    }
    if (model.rowCount() != kRoom)
        return 1;
    const ConversationPtr room = state.groupMessages().value(QStringLiteral("G1"));
    // The same frames, decoded by a link without a store: its history slot is empty, so the page is
    // decoded in full and then dropped.
    WsService bare(std::make_shared<ServerConfig>());

    std::vector<double> decodeNs, arriveNs;
    std::mt19937 rng(7);
    for (int round = 0; round < rounds; ++round) {
        const QString text = pageText(round);
        auto decode = [&] {
            const auto t0 = Clock::now();
            WsServiceTestAccess::receive(bare, text);
            decodeNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
        };
        auto arrive = [&] {
            AppStateTestAccess::expectHistory(state, QStringLiteral("group"), QStringLiteral("G1"),
                                              QStringLiteral("h0"));
            const auto t0 = Clock::now();
            WsServiceTestAccess::receive(state.ws(), text);
            arriveNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
            if (room->size() != kRoom + kPage || model.rowCount() != kRoom + kPage)
                std::abort();
            for (int i = 0; i < kPage; ++i)
                room->removeId(room->at(0)->id);
        };
        if (rng() % 2) {
            decode();
            arrive();
        } else {
            arrive();
            decode();
        }
    }
    const double d = median(decodeNs);
    const double a = median(arriveNs);
    std::printf("page of %d into a room of %d: decoding alone %.1f us, arrival %.1f us (medians of %d)\n", kPage, kRoom,
                d / 1000, a / 1000, rounds);
    const bool met
        = bench::verdict("bench_history", "a page of 50 into 10 000 messages / decoding the page", a / d, "<=", 1.5);
    return met ? 0 : 2;
}
