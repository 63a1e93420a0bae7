#pragma once
// Small helpers for the store tests: feeding server events through the real dispatcher, building
// message events, counting change notifications.

#include "app_state.h"
#include "ws_service_test_access.h"

#include <QSignalSpy>
#include <QString>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

namespace statetest {

inline boost::json::object object(const std::string& json)
{
    return boost::json::parse(json).as_object();
}

// One event, decoded and routed by WsService's own dispatcher.
inline void feed(AppState& state, const std::string& json)
{
    WsServiceTestAccess::handle(state.ws(), object(json));
}

inline void feed(AppState& state, const boost::json::object& event)
{
    WsServiceTestAccess::handle(state.ws(), event);
}

// A chat message event ("global", "dm" or "group").
inline boost::json::object message(const char* type, const QString& id, const QString& from, const QString& content,
                                   const boost::json::object& extra = {})
{
    boost::json::object o;
    o["type"] = type;
    o["id"] = id.toStdString();
    o["from"] = from.toStdString();
    o["content"] = content.toStdString();
    o["time"] = 1700000000000;
    for (const auto& kv : extra)
        o[kv.key()] = kv.value();
    return o;
}

// A hello snapshot naming the user; `rest` holds further members as JSON text without braces.
inline std::string hello(const QString& myId, const std::string& rest = {})
{
    std::string s = R"({"type":"hello","self":{"id":")" + myId.toStdString() + R"(","username":"name-)"
        + myId.toStdString() + R"("})";
    if (!rest.empty())
        s += "," + rest;
    return s + "}";
}

// What every end of a session (logout, ban, kick) clears: the name of each field still holding
// something of the user that left, empty when all are clear.
inline QStringList sessionLeftovers(AppState& state)
{
    QStringList left;
    const std::pair<const char*, bool> fields[] = {
        {"token", state.token().has_value()},
        {"user", state.user() != nullptr},
        {"isAdmin", state.isAdmin()},
        {"wsConnected", state.helloReceived()},
        {"currentRoom", state.currentRoom().has_value()},
        {"globalMessages", state.globalMessages().size() != 0},
        {"dmMessages", !state.dmMessages().isEmpty()},
        {"groupMessages", !state.groupMessages().isEmpty()},
        {"groups", state.groups().size() != 0},
        {"friends", state.friends().size() != 0},
        {"friendRequests", state.friendRequests().size() != 0},
        {"moments", state.moments().size() != 0},
        {"groupRequests", state.groupRequests().size() != 0},
        {"onlineUsers", state.onlineCount() != 0},
        {"link open", state.ws().token().has_value() || !state.ws().manualClose()},
    };
    for (const auto& [name, holds] : fields)
        if (holds)
            left << QString::fromLatin1(name);
    return left;
}

inline QStringList ids(const QList<ChatMessagePtr>& messages)
{
    QStringList out;
    for (const auto& m : messages)
        out << m->id;
    return out;
}

}  // namespace statetest
