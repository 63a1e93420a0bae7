// Real time, moments: likes, comments, deletion. Every change resends the feed to everyone,
// coalesced with the changes around it.
#include "app.h"

#include "json_forms.h"
#include "util.h"

#include <boost/json.hpp>

namespace hsrv {

namespace json = boost::json;

namespace {
std::string midOf(const json::object& m)
{
    return jsonString(m, "mid").value_or("");
}
}  // namespace

void App::onMomentLike(const ConnPtr& c, const json::object& m)
{
    const std::string mid = midOf(m);
    if (!m_store.toggleLike(mid, c->user.id))
        return sendError(c, "动态不存在");
    broadcastMoments();
}

void App::onMomentComment(const ConnPtr& c, const json::object& m)
{
    auto mo = m_store.moment(midOf(m));
    if (!mo)
        return sendError(c, "动态不存在");
    std::string text = trim(jsonString(m, "text").value_or(""));
    if (text.empty())
        return sendError(c, "评论不能为空");
    if (utf8Length(text) > m_cfg.maxCommentChars)
        return sendError(c, "评论不能超过" + std::to_string(m_cfg.maxCommentChars) + "个字符");
    if (mo->comments.size() >= 500)
        return sendError(c, "评论已达上限");
    m_store.addComment(mo->id, {randomId('c', 16), c->user.id, text, nowMs(), {}});
    broadcastMoments();
}

void App::onMomentDelete(const ConnPtr& c, const json::object& m)
{
    auto mo = m_store.moment(midOf(m));
    if (!mo)
        return sendError(c, "动态不存在");
    if (mo->author != c->user.id)
        return sendError(c, "只能删除自己的动态");
    m_store.deleteMoment(mo->id);
    removeUploads(mo->images);
    broadcastMoments();
}

}  // namespace hsrv
