// Real time, rooms: how far a user has read each room, and the history before what the hello
// carried.
#include "app.h"

#include "json_forms.h"
#include "util.h"

#include <boost/json.hpp>

#include <algorithm>
#include <set>

namespace hsrv {

namespace json = boost::json;

namespace {

constexpr int kHistoryDefault = 50;
constexpr int kHistoryMax = 100;

json::object roomJson(const RoomRef& r)
{
    return {{"type", r.type}, {"id", r.id}};
}

}  // namespace

void App::onRead(const ConnPtr& c, const json::object& m)
{
    auto room = readableRoomOrRefuse(c, m);
    if (!room)
        return;
    auto msg = m_store.message(jsonString(m, "upTo").value_or(""));
    if (!msg || !room->holds(*msg))
        return sendError(c, "消息不存在或已撤回");
    // Unchanged when an older mark arrives late (from another link, say): marks never go back.
    if (!m_store.raiseReadMark(c->user.id, {room->key, msg->id, msg->time}))
        return;
    json::object marks;
    marks[room->key] = msg->id;
    auto e = event("read-marks");
    e["marks"] = std::move(marks);
    m_hub.toUserExcept(c->user.id, c.get(), std::make_shared<const std::string>(json::serialize(e)));
}

// The hello's marks: those of the rooms the hello carries (the hall, the user's groups now, the
// direct conversations it lists), so they grow no more than the hello does.
json::object App::readMarksJson(const std::string& userId, const std::set<std::string>& rooms)
{
    json::object out;
    for (const auto& mark : m_store.readMarks(userId))
        if (rooms.contains(mark.room))
            out[mark.room] = mark.msgId;
    return out;
}

void App::onHistory(const ConnPtr& c, const json::object& m)
{
    auto room = readableRoomOrRefuse(c, m);
    if (!room)
        return;
    int limit = kHistoryDefault;
    if (auto it = m.find("limit"); it != m.end() && it->value().is_number()) {
        boost::system::error_code ec;
        const double asked = it->value().to_number<double>(ec);
        if (!ec)
            limit = static_cast<int>(std::clamp(asked, 1.0, static_cast<double>(kHistoryMax)));
    }
    std::int64_t beforeTime = 0;
    std::string beforeId;
    auto before = m.find("before");
    const bool hasBefore = before != m.end() && !before->value().is_null();
    if (hasBefore) {
        auto msg = m_store.message(jsonString(m, "before").value_or(""));
        if (!msg || !room->holds(*msg))
            return sendError(c, "消息不存在或已撤回");
        beforeTime = msg->time;
        beforeId = msg->id;
    }
    // One more than asked tells whether older ones exist.
    auto recs = m_store.roomPage(room->type, room->storeRoom, beforeTime, beforeId, limit + 1);
    bool more = recs.size() > static_cast<std::size_t>(limit);
    if (more)
        recs.erase(recs.begin());
    // Bounded as the hello's history is: the newest that fit, and always at least one, so
    // paging goes on however large single messages are.
    const std::size_t budget = std::min(m_cfg.helloHistoryBytes, m_cfg.maxQueueBytes / 2);
    std::vector<json::object> objs(recs.size());
    std::size_t used = 0, first = recs.size();
    while (first > 0) {
        json::object o = messageJson(recs[first - 1], false);
        const std::size_t size = json::serialize(o).size() + 1;
        if (first < recs.size() && used + size > budget)
            break;
        used += size;
        objs[--first] = std::move(o);
    }
    more = more || first > 0;
    json::array msgs;
    msgs.reserve(recs.size() - first);
    for (std::size_t i = first; i < objs.size(); ++i)
        msgs.emplace_back(std::move(objs[i]));

    auto e = event("history");
    e["room"] = roomJson(*room);
    if (hasBefore)
        e["before"] = beforeId;
    e["messages"] = std::move(msgs);
    e["more"] = more;
    sendToConn(c, e);
}

}  // namespace hsrv
