#pragma once
// An authenticator app for tests: the RFC 6238 codes of one base32 secret (through liboath; link
// PkgConfig liboath and call oath_init() once). The server takes a code of the step before, the
// current or the next one, each step once and only after the last one it took; so the next code
// is for the earliest step that is still acceptable.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <liboath/oath.h>

class Authenticator {
public:
    explicit Authenticator(const QString& base32)
    {
        char* key = nullptr;
        size_t length = 0;
        const QByteArray text = base32.toLatin1();
        if (oath_base32_decode(text.constData(), size_t(text.size()), &key, &length) == OATH_OK) {
            m_key = QByteArray(key, qsizetype(length));
            free(key);
        }
    }
    bool valid() const { return !m_key.isEmpty(); }

    QString code(qint64 step) const
    {
        char out[16] = {};
        if (oath_totp_generate(m_key.constData(), size_t(m_key.size()), time_t(step * 30), 30, 0, 6, out) != OATH_OK)
            return {};
        return QString::fromLatin1(out);
    }

    QString next()
    {
        // Not in the last seconds of a step, so the step cannot slip away before the server checks.
        while (QDateTime::currentSecsSinceEpoch() % 30 >= 27)
            QTest::qWait(200);
        const qint64 now = QDateTime::currentSecsSinceEpoch() / 30;
        while (m_last + 1 > QDateTime::currentSecsSinceEpoch() / 30 + 1)
            QTest::qWait(500);
        const qint64 step = std::max(now - 1, m_last + 1);
        m_last = step;
        return code(step);
    }
    // A code the server cannot take now: far from the current step.
    QString wrong() const { return code(QDateTime::currentSecsSinceEpoch() / 30 + 40); }

private:
    QByteArray m_key;
    qint64 m_last = -1;
};
