// Real time, chat: messages in the hall, direct conversations and groups, and recall.
#include "app.h"

#include "json_forms.h"
#include "log.h"
#include "util.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Strictly increasing in this process: a room lists its messages by (time, id), so a burst
// accepted within one millisecond (batched commits make that common) keeps the order it was sent
// in, not the order of its random ids. Runs ahead of the clock only while more than one message
// a millisecond arrives.
std::int64_t nextMessageTime()
{
    static std::atomic<std::int64_t> last{0};
    std::int64_t prev = last.load();
    std::int64_t next = 0;
    do {
        next = std::max(nowMs(), prev + 1);
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

}  // namespace

asio::awaitable<void> App::onChat(const ConnPtr& c, const json::object& m)
{
    const std::string kind = jsonString(m, "type").value_or("");
    std::string content = jsonString(m, "content").value_or("");
    if (trim(content).empty())
        co_return sendError(c, "消息不能为空");
    if (utf8Length(content) > m_cfg.maxMessageChars)
        co_return sendError(c, "消息不能超过" + std::to_string(m_cfg.maxMessageChars) + "个字符");

    MessageRec msg;
    msg.kind = kind;
    msg.fromId = c->user.id;
    msg.fromName = c->user.username;
    msg.fromAvatar = c->user.avatar;
    msg.fromRole = c->user.role;
    msg.content = std::move(content);
    msg.time = nextMessageTime();
    std::vector<std::string> recipients;
    if (kind == "dm") {
        msg.toId = jsonString(m, "to").value_or("");
        const auto job = [to = msg.toId](Store& s) { return s.userById(to).has_value(); };
        if (msg.toId.empty() || !co_await dbRead(job))
            co_return sendError(c, "用户不存在");
        recipients = {c->user.id, msg.toId};
    } else if (kind == "group") {
        auto g = co_await groupOrRefuse(c, m);
        if (!g || !memberOrRefuse(c, *g))
            co_return;
        msg.gid = g->id;
        for (const auto& mem : g->members)
            recipients.push_back(mem.id);
    }
    // The sender's own id for the message. A command repeating one of the sender's ids from the
    // last 24 hours (a client sending again after its link dropped) is that same message: echoed
    // to the sender again, stored once (the store finds the earlier one as it commits). Anything
    // but a short string counts as no id.
    if (auto clientId = jsonString(m, "clientId"); clientId && !clientId->empty() && clientId->size() <= 128) {
        // Not committed yet: its own echo follows the commit.
        for (const auto* list : {&m_pending, &m_committing})
            for (const auto& p : *list)
                if (p.msg.fromId == c->user.id && p.msg.clientId == *clientId)
                    co_return;
        msg.clientId = std::move(*clientId);
    }
    msg.id = randomId('m', 16);
    // Committed before anyone sees it; a burst from many links shares one commit.
    m_pending.push_back({std::move(msg), c, std::move(recipients)});
    if (!m_flushPosted) {
        m_flushPosted = true;
        asio::post(m_io, [this] { spawn(flushMessages(), "messages"); });
    }
}

// One batch in flight at a time: what arrives while one commits goes in the next (group commit).
asio::awaitable<void> App::flushMessages()
{
    while (!m_pending.empty()) {
        m_committing = std::exchange(m_pending, {});
        std::vector<MessageRec> msgs;
        msgs.reserve(m_committing.size());
        for (const auto& p : m_committing)
            msgs.push_back(p.msg);
        std::vector<std::optional<MessageRec>> earlier;
        const char* failure = nullptr;
        try {
            const auto job = [msgs = std::move(msgs)](Store& s) { return s.addMessages(msgs); };
            earlier = co_await db(job);
        } catch (const StoreCutOff&) {
            // Maybe committed: a repeat of one of these is sent to everyone, not only echoed.
            if (m_unsettled.size() > kMaxUnsettled)
                m_unsettled.clear();
            for (const auto& p : m_committing)
                if (!p.msg.clientId.empty())
                    m_unsettled.insert({p.msg.fromId, p.msg.clientId});
            failure = kBusyText;
        } catch (const StoreBusy&) {
            failure = kBusyText;
        } catch (const std::exception& e) {
            logLine(LogLevel::Error, "messages not stored: " + logField(e.what()));
            failure = "发送失败，请稍后重试";
        }
        const auto batch = std::exchange(m_committing, {});
        if (failure || earlier.size() != batch.size()) {
            for (const auto& p : batch)
                if (auto c = p.sender.lock())
                    sendError(c, failure ? failure : "发送失败，请稍后重试", p.msg.clientId, p.msg.kind);
            continue;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& p = batch[i];
            const MessageRec& msg = earlier[i] ? *earlier[i] : p.msg;
            if (earlier[i]) {
                // Stored by an earlier send that everyone was sent then: echoed to the sender
                // again only. Unless that send's outcome was unknown (the database stopped
                // answering during its commit): then nobody has it yet.
                const bool unsettled = m_unsettled.erase({msg.fromId, msg.clientId}) > 0;
                const bool sameRoom = msg.kind == p.msg.kind && msg.toId == p.msg.toId && msg.gid == p.msg.gid;
                if (!unsettled || !sameRoom) {
                    if (auto c = p.sender.lock())
                        sendToConn(c, messageJson(msg, true));
                    continue;
                }
            }
            // Serialised once; every recipient's queue shares the one buffer.
            auto frame = std::make_shared<const std::string>(json::serialize(messageJson(msg, true)));
            if (msg.kind == "global")
                m_hub.toAll(frame);
            else
                m_hub.toUsers(p.recipients, frame);
        }
    }
    m_flushPosted = false;
}

asio::awaitable<void> App::onRecall(const ConnPtr& c, const json::object& m)
{
    const auto job = [id = jsonString(m, "id").value_or("")](Store& s) { return s.message(id); };
    auto msg = co_await dbRead(job);
    if (!msg)
        co_return sendError(c, "消息不存在或已撤回");
    if (msg->fromId != c->user.id)
        co_return sendError(c, "只能撤回自己的消息");
    const auto remove = [id = msg->id, at = nowMs()](Store& s) { s.deleteMessage(id, at); };
    co_await db(remove);
    auto e = event("recalled");
    e["room"] = msg->kind;
    e["id"] = msg->id;
    if (msg->kind == "global") {
        m_hub.toAll(std::make_shared<const std::string>(json::serialize(e)));
    } else if (msg->kind == "dm") {
        // Each side is told its own partner.
        auto toSender = e, toPeer = e;
        toSender["to"] = msg->toId;
        toPeer["to"] = msg->fromId;
        sendTo(msg->fromId, toSender);
        if (msg->toId != msg->fromId)
            sendTo(msg->toId, toPeer);
    } else {
        e["gid"] = msg->gid;
        const auto readGroup = [gid = msg->gid](Store& s) { return s.group(gid); };
        if (auto g = co_await dbRead(readGroup)) {
            std::vector<std::string> ids;
            for (const auto& mem : g->members)
                ids.push_back(mem.id);
            m_hub.toUsers(ids, std::make_shared<const std::string>(json::serialize(e)));
        } else {
            sendToConn(c, e);
        }
    }
}

}  // namespace hsrv
