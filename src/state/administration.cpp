/*
 * Holds the hall's name and announcement and remembers what this user asked the server to do with
 * them. Values arrive with the hello or as later events; a real change is stored first and then
 * reported as an area. applyHello leaves the notifying to its caller, whereas the event handlers
 * notify the hub themselves.
 */
#include "administration.h"

#include "state_hub.h"
#include "ws_service.h"

void Administration::wire(WsService& ws)
{
    ws.onHallRenamed = [this](QString name) { _onHallRenamed(name); };
    ws.onAnnouncement = [this](QString text) { _onAnnouncement(text); };
}

unsigned Administration::applyHello(const HelloMessage& hello)
{
    unsigned areas = StateHub::kNone;
    if (hello.announcement && !hello.announcement->isEmpty() && *hello.announcement != m_announcement) {
        m_announcement = *hello.announcement;
        areas |= StateHub::kHall;
    }
    if (hello.hallName && *hello.hallName != m_hallName) {
        m_hallName = *hello.hallName;
        areas |= StateHub::kHall;
        Q_EMIT hallNameChanged();
    }
    return areas;
}

void Administration::_onHallRenamed(const QString& name)
{
    const bool differs = name != m_hallName;
    m_hallName = name;
    if (differs)
        Q_EMIT hallNameChanged();
    m_hub.notify(differs ? StateHub::kHall : StateHub::kNone);
}

void Administration::_onAnnouncement(const QString& text)
{
    const bool differs = !text.isEmpty() && text != m_announcement;
    if (differs)
        m_announcement = text;
    // An event with the text asked for is taken as the answer to one's own request and raises the
    // toast once; another text leaves the request waiting.
    if (m_announcementAsked && *m_announcementAsked == text) {
        m_announcementAsked.reset();
        m_hub.notify(m_hub.raiseToast(QStringLiteral("公告已发布")));
    }
    m_hub.notify(differs ? StateHub::kHall : StateHub::kNone);
}

bool Administration::announce(const QString& text)
{
    if (!m_hub.readyOrToast())
        return false;
    m_announcementAsked = text;
    m_hub.link().announce(text);
    return true;
}

bool Administration::clearHall()
{
    if (!m_hub.readyOrToast())
        return false;
    // Set before the request leaves, so the resulting event finds it.
    m_clearAsked = true;
    m_hub.link().clearHall();
    return true;
}
