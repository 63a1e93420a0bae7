// Real time, moments: likes, comments, deletion. Every change resends the feed to everyone,
// coalesced with the changes around it.
#include "app.h"

#include "json_forms.h"
#include "util.h"

#include <boost/json.hpp>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {
std::string midOf(const json::object& m)
{
    // A missing id is passed on as an empty one; the handlers have no separate check and leave it
    // to the store lookup to refuse.
    return jsonString(m, "mid").value_or("");
}
}  // namespace

asio::awaitable<void> App::onMomentLike(const ConnPtr& c, const json::object& m)
{
    const std::string mid = midOf(m);
    const auto job = [mid, uid = c->user.id](Store& s) { return s.toggleLike(mid, uid); };
    // False means there is no such moment, not that the like was taken away; both directions of
    // the toggle lead to the broadcast.
    if (!co_await db(job))
        co_return sendError(c, "动态不存在");
    broadcastMoments();
}

asio::awaitable<void> App::onMomentComment(const ConnPtr& c, const json::object& m)
{
    const auto job = [mid = midOf(m)](Store& s) { return s.moment(mid); };
    auto mo = co_await dbRead(job);
    if (!mo)
        co_return sendError(c, "动态不存在");
    std::string text = trim(jsonString(m, "text").value_or(""));
    if (text.empty())
        co_return sendError(c, "评论不能为空");
    if (utf8Length(text) > m_cfg.maxCommentChars)
        co_return sendError(c, "评论不能超过" + std::to_string(m_cfg.maxCommentChars) + "个字符");
    // Counted on the copy read above: with 499 comments one more is accepted, with 500 it is
    // refused.
    if (mo->comments.size() >= 500)
        co_return sendError(c, "评论已达上限");
    // The id, time and author are set here, not taken from the client; the last field is left
    // empty.
    const auto store = [mid = mo->id, comment = CommentRec{randomId('c', 16), c->user.id, text, nowMs(), {}}](
                           Store& s) { s.addComment(mid, comment); };
    co_await db(store);
    broadcastMoments();
}

asio::awaitable<void> App::onMomentDelete(const ConnPtr& c, const json::object& m)
{
    const auto job = [mid = midOf(m)](Store& s) { return s.moment(mid); };
    auto mo = co_await dbRead(job);
    if (!mo)
        co_return sendError(c, "动态不存在");
    if (mo->author != c->user.id)
        co_return sendError(c, "只能删除自己的动态");
    const auto remove = [mid = mo->id](Store& s) { s.deleteMoment(mid); };
    co_await db(remove);
    // Files go after the record, so a failed deletion doesn't leave a stored moment pointing at
    // missing images. The list comes from the copy read earlier.
    removeUploads(mo->images);
    broadcastMoments();
}

}  // namespace hsrv
