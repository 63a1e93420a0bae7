// Real time, chat: messages in the hall, direct conversations and groups, and recall.
#include "app.h"

#include "json_forms.h"
#include "log.h"
#include "util.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;

void App::onChat(const ConnPtr& c, const json::object& m)
{
    const std::string kind = jsonString(m, "type").value_or("");
    std::string content = jsonString(m, "content").value_or("");
    if (trim(content).empty())
        return sendError(c, "消息不能为空");
    if (utf8Length(content) > m_cfg.maxMessageChars)
        return sendError(c, "消息不能超过" + std::to_string(m_cfg.maxMessageChars) + "个字符");

    MessageRec msg;
    msg.kind = kind;
    msg.fromId = c->user.id;
    msg.fromName = c->user.username;
    msg.fromAvatar = c->user.avatar;
    msg.fromRole = c->user.role;
    msg.content = std::move(content);
    msg.time = nowMs();
    std::vector<std::string> recipients;
    if (kind == "dm") {
        msg.toId = jsonString(m, "to").value_or("");
        if (msg.toId.empty() || !m_store.userById(msg.toId))
            return sendError(c, "用户不存在");
        recipients = {c->user.id, msg.toId};
    } else if (kind == "group") {
        auto g = groupOrRefuse(c, m);
        if (!g || !memberOrRefuse(c, *g))
            return;
        msg.gid = g->id;
        for (const auto& mem : g->members)
            recipients.push_back(mem.id);
    }
    // The sender's own id for the message. A command repeating one of the sender's ids from the
    // last 24 hours (a client sending again after its link dropped) is that same message: echoed
    // to the sender again, stored once. Anything but a short string counts as no id.
    if (auto clientId = jsonString(m, "clientId"); clientId && !clientId->empty() && clientId->size() <= 128) {
        constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
        if (auto earlier = m_store.messageByClientId(c->user.id, *clientId, msg.time - kDay))
            return sendToConn(c, messageJson(*earlier, true));
        // Not committed yet: its own echo follows the commit.
        for (const auto& p : m_pending)
            if (p.msg.fromId == c->user.id && p.msg.clientId == *clientId)
                return;
        msg.clientId = std::move(*clientId);
    }
    msg.id = randomId('m', 16);
    // Committed before anyone sees it; a burst from many links shares one commit.
    m_pending.push_back({std::move(msg), c, std::move(recipients)});
    if (!m_flushPosted) {
        m_flushPosted = true;
        asio::post(m_io, [this] { flushMessages(); });
    }
}

void App::flushMessages()
{
    m_flushPosted = false;
    auto batch = std::move(m_pending);
    m_pending.clear();
    std::vector<MessageRec> msgs;
    msgs.reserve(batch.size());
    for (const auto& p : batch)
        msgs.push_back(p.msg);
    try {
        m_store.addMessages(msgs);
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "messages not stored: " + logField(e.what()));
        for (const auto& p : batch)
            if (auto c = p.sender.lock())
                sendError(c, "发送失败，请稍后重试", p.msg.clientId);
        return;
    }
    for (const auto& p : batch) {
        // Serialised once; every recipient's queue shares the one buffer.
        auto frame = std::make_shared<const std::string>(json::serialize(messageJson(p.msg, true)));
        if (p.msg.kind == "global")
            m_hub.toAll(frame);
        else
            m_hub.toUsers(p.recipients, frame);
    }
}

void App::onRecall(const ConnPtr& c, const json::object& m)
{
    auto msg = m_store.message(jsonString(m, "id").value_or(""));
    if (!msg)
        return sendError(c, "消息不存在或已撤回");
    if (msg->fromId != c->user.id)
        return sendError(c, "只能撤回自己的消息");
    m_store.deleteMessage(msg->id);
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
        if (auto g = m_store.group(msg->gid)) {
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
