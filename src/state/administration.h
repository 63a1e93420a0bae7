#pragma once
// The hall's name and announcement, and what an administrator asks of the server about them
// (publish an announcement, clear the hall), told apart from the same events caused by others.

#include "records.h"

#include <QObject>
#include <QString>
#include <optional>

class StateHub;
class WsService;

class Administration : public QObject {
    Q_OBJECT
public:
    explicit Administration(StateHub& hub, QObject* parent = nullptr) : QObject(parent), m_hub(hub) { }

    QString hallName() const { return m_hallName; }
    QString announcement() const { return m_announcement; }
    // Hands the link's "hall-renamed" and "announcement-update" events to this area.
    void wire(WsService& ws);
    // The hello's announcement (an empty one keeps the old text) and hall name; returns the areas.
    unsigned applyHello(const HelloMessage& hello);
    // The hall was cleared: whether this administrator had asked for it (asked no more).
    bool takeClearAsked() { return std::exchange(m_clearAsked, false); }

    bool announce(const QString& text);
    bool clearHall();

Q_SIGNALS:
    void hallNameChanged();

private:
    void _onHallRenamed(const QString& name);
    void _onAnnouncement(const QString& text);

    StateHub& m_hub;
    QString m_hallName = QStringLiteral("公共大厅");
    QString m_announcement;
    bool m_clearAsked = false;
    std::optional<QString> m_announcementAsked;
};
