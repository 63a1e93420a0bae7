// Real time, rooms: how far a user has read each room, and the history before what the hello
// carried.
#include "app.h"

#include "json_forms.h"
#include "util.h"

#include <boost/json.hpp>

#include <algorithm>
#include <utility>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr int kHistoryDefault = 50;
constexpr int kHistoryMax = 100;

json::object roomJson(const RoomRef& r)
{
    return {{"type", r.type}, {"id", r.id}};
}

}  // namespace

asio::awaitable<void> App::onRead(const ConnPtr& c, const json::object& m)
{
    auto room = co_await readableRoomOrRefuse(c, m);
    if (!room)
        co_return;
    enum class Outcome { NoMessage, Unchanged, Moved };
    const auto job
        = [r = *room, upTo = jsonString(m, "upTo").value_or("")](Store& s) -> std::pair<Outcome, std::string> {
        auto msg = s.message(upTo);
        if (!msg || !r.holds(*msg))
            return {Outcome::NoMessage, {}};
        // The store compares and moves in one statement: marks never go back, whichever node or
        // link comes last.
        if (!s.raiseReadMark(r.userId, {r.key, msg->id, msg->time}))
            return {Outcome::Unchanged, {}};
        return {Outcome::Moved, msg->id};
    };
    const auto [outcome, msgId] = co_await db(job);
    if (outcome == Outcome::NoMessage)
        co_return sendError(c, "消息不存在或已撤回");
    // Unchanged when an older mark arrives late (from another link, say): nothing to tell.
    if (outcome == Outcome::Unchanged)
        co_return;
    json::object marks;
    marks[room->key] = msgId;
    auto e = event("read-marks");
    e["marks"] = std::move(marks);
    m_hub.toUserExcept(c->user.id, c.get(), std::make_shared<const std::string>(json::serialize(e)));
}

asio::awaitable<void> App::onHistory(const ConnPtr& c, const json::object& m)
{
    auto room = co_await readableRoomOrRefuse(c, m);
    if (!room)
        co_return;
    int limit = kHistoryDefault;
    if (auto it = m.find("limit"); it != m.end() && it->value().is_number()) {
        boost::system::error_code ec;
        const double asked = it->value().to_number<double>(ec);
        if (!ec)
            limit = static_cast<int>(std::clamp(asked, 1.0, static_cast<double>(kHistoryMax)));
    }
    auto before = m.find("before");
    const bool hasBefore = before != m.end() && !before->value().is_null();
    // The message to page back from and the page in one trip to the store.
    struct Page {
        bool found = true;
        std::string beforeId;
        std::vector<MessageRec> recs;
    };
    const auto job = [r = *room, hasBefore, beforeId = jsonString(m, "before").value_or(""), limit](Store& s) {
        Page p;
        std::int64_t beforeTime = 0;
        if (hasBefore) {
            auto msg = s.message(beforeId);
            if (!msg || !r.holds(*msg)) {
                p.found = false;
                return p;
            }
            beforeTime = msg->time;
            p.beforeId = msg->id;
        }
        // One more than asked tells whether older ones exist.
        p.recs = s.roomPage(r.type, r.storeRoom, beforeTime, p.beforeId, limit + 1);
        return p;
    };
    auto page = co_await dbRead(job);
    if (!page.found)
        co_return sendError(c, "消息不存在或已撤回");
    auto& recs = page.recs;
    bool more = recs.size() > static_cast<std::size_t>(limit);
    if (more)
        recs.erase(recs.begin());
    // Bounded as the hello's history is: the newest that fit, and always at least one, so
    // paging goes on however large single messages are.
    const std::size_t budget = historyBudget();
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
        e["before"] = page.beforeId;
    e["messages"] = std::move(msgs);
    e["more"] = more;
    sendToConn(c, e);
}

}  // namespace hsrv
