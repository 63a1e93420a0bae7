#pragma once
// The tests' and benchmarks' way to hand WsService an incoming frame without a socket: `receive`
// takes the path of a text frame from the link (parse, decode, dispatch, every failure swallowed),
// `handle` the dispatcher alone with an object parsed elsewhere (its decoding errors propagate).

#include "ws_service.h"

#include <QString>
#include <QTimer>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>

class WsServiceTestAccess {
public:
    static void receive(WsService& ws, const QString& text) { ws._onData(&text, nullptr); }
    static void handle(WsService& ws, const boost::json::object& event) { ws._handle(event); }
    // The wait before the next attempt to open a link, when one is scheduled.
    static std::optional<std::chrono::milliseconds> scheduledReconnect(const WsService& ws)
    {
        if (!ws.m_reconnectTimer->isActive())
            return std::nullopt;
        return std::chrono::milliseconds(ws.m_reconnectTimer->interval());
    }
};
