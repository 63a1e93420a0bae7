#pragma once
// The tests' and benchmarks' way to hand WsService an incoming frame without a socket: `receive`
// takes the path of a text frame from the link (parse, decode, dispatch, every failure swallowed),
// `handle` the dispatcher alone with an object parsed elsewhere (its decoding errors propagate).

#include "ws_service.h"

#include <QString>
#include <boost/json/object.hpp>

class WsServiceTestAccess {
public:
    static void receive(WsService& ws, const QString& text) { ws._onData(&text, nullptr); }
    static void handle(WsService& ws, const boost::json::object& event) { ws._handle(event); }
};
