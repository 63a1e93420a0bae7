// REST: posting a moment with pictures, the group search, and serving stored pictures.
#include "app.h"

#include "json_forms.h"
#include "offload.h"
#include "util.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

HttpReply searchFail(const char* text)
{
    json::object o{{"ok", false}, {"error", text}};
    return {400, "application/json", json::serialize(o)};
}

struct Picture {
    std::string path, bytes;
};

// Writes every picture with fsync; on any failure removes what was written.
bool writePictures(const std::vector<Picture>& pics)
{
    // Holds only files this call created. With O_EXCL an existing file makes the open fail, and it
    // stays off the list, so the clean-up cannot delete a picture of another post.
    std::vector<const Picture*> written;
    for (const auto& p : pics) {
        int fd = ::open(p.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        bool ok = fd >= 0;
        if (ok) {
            // A short write, as on a full disk, counts as a failure too.
            ok = ::write(fd, p.bytes.data(), p.bytes.size()) == static_cast<ssize_t>(p.bytes.size());
            ok = ::fsync(fd) == 0 && ok;
            ::close(fd);
            // Listed before ok is tested, so a file that was created but only partly written is
            // removed with the rest.
            written.push_back(&p);
        }
        if (!ok) {
            for (const auto* w : written)
                ::unlink(w->path.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks text and pictures in memory first, then writes the files, then stores the moment that
// names them. In that order a stored moment does not point to pictures that were still to be
// written, and a failure to store removes the files again.
asio::awaitable<HttpReply> App::doMomentPost(const Request& r)
{
    const json::object& b = *r.body;
    const UserRec& u = r.user;
    const std::string postKey = "post:" + u.id;
    // Only tested here; the hit is recorded after the moment is stored, so refused posts do not
    // use up the allowance.
    if (co_await m_counters->blocked(CounterKind::Posts, postKey))
        co_return errorReply(429, "发布太频繁，请稍后再试");
    std::string text = trim(jsonString(b, "text").value_or(""));
    if (utf8Length(text) > m_cfg.maxMomentChars)
        co_return errorReply(400, "内容不能超过" + std::to_string(m_cfg.maxMomentChars) + "个字符");
    std::vector<Picture> pics;
    if (auto it = b.find("images"); it != b.end() && !it->value().is_null()) {
        if (!it->value().is_array())
            co_return errorReply(400, "图片格式错误");
        const auto& arr = it->value().get_array();
        if (arr.size() > m_cfg.maxImages)
            co_return errorReply(400, "图片最多" + std::to_string(m_cfg.maxImages) + "张");
        for (const auto& e : arr) {
            if (!e.is_string())
                co_return errorReply(400, "图片格式错误");
            // Base64 turns 3 bytes into 4 characters, and the 8 extra cover the rounding and the
            // padding: a limit of 1000 bytes allows 1340 characters, where 1336 are needed. This
            // keeps oversized input from being decoded at all; the exact size is tested
            // afterwards.
            if (e.get_string().size() > m_cfg.maxImageBytes / 3 * 4 + 8)
                co_return errorReply(413, "图片过大");
            auto bytes = base64Decode(std::string_view(e.get_string()));
            if (!bytes)
                co_return errorReply(400, "图片格式错误");
            if (bytes->size() > m_cfg.maxImageBytes)
                co_return errorReply(413, "图片过大");
            // The type comes from the decoded bytes and not from anything the client says, and
            // doUpload later derives the content type from this extension.
            const char* ext = imageExtension(*bytes);
            if (!ext)
                co_return errorReply(400, "不支持的图片格式");
            std::string name = randomId('i', 24).substr(1) + "." + ext;
            pics.push_back({m_cfg.dataDir + "/uploads/" + name, std::move(*bytes)});
        }
    }
    if (text.empty() && pics.empty())
        co_return errorReply(400, "内容不能为空");

    MomentRec m;
    m.id = randomId('p', 16);
    m.author = u.id;
    m.text = text;
    m.time = nowMs();
    if (!pics.empty()) {
        const auto job = [&pics] { return writePictures(pics); };
        if (!co_await offload(m_workers, &job))
            co_return errorReply(500, "图片保存失败");
        // Cuts the data directory off, so with /data the file /data/uploads/x.png is recorded as
        // /uploads/x.png, the path under which doUpload serves it.
        for (const auto& p : pics)
            m.images.push_back(p.path.substr(m_cfg.dataDir.size()));
    }
    // Adds and reads back in one job, so the reply shows the moment as the store holds it. An
    // empty result is treated as not stored.
    const auto job = [m](Store& s) {
        s.addMoment(m);
        return s.moment(m.id);
    };
    std::optional<MomentRec> stored;
    try {
        stored = co_await db(job);
    } catch (...) {
        removeUploads(m.images);  // not stored: its pictures would belong to nothing
        throw;
    }
    if (!stored) {
        removeUploads(m.images);
        co_return errorReply(500, "发布失败，请稍后重试");
    }
    m_counters->hit(CounterKind::Posts, postKey);
    broadcastMoments();
    json::object o;
    o["ok"] = true;
    o["moment"] = momentJson(*stored);
    co_return HttpReply{200, "application/json", json::serialize(o)};
}

// Needs no body: the keyword comes from the query string, and the limit of 50 counts characters
// after decoding and trimming, not bytes.
asio::awaitable<HttpReply> App::doSearch(const Request& r)
{
    std::string keyword;
    std::string_view query = r.query;
    while (!query.empty()) {
        auto amp = query.find('&');
        // Without a further & the position is npos, and substr then takes all that is left. Other
        // parameters are skipped, and of several keywords the last one counts.
        auto part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.starts_with("keyword=")) {
            auto d = percentDecode(part.substr(8));
            if (!d || !validUtf8(*d))
                co_return searchFail("搜索关键词无效");
            keyword = *d;
        }
    }
    keyword = trim(keyword);
    if (keyword.empty())
        co_return searchFail("请输入搜索关键词");
    if (utf8Length(keyword) > 50)
        co_return searchFail("搜索关键词过长");
    json::array groups;
    const auto job = [keyword](Store& s) { return s.searchGroups(keyword, 50); };
    const auto found = co_await dbRead(job);
    for (const auto& g : found)
        groups.emplace_back(searchGroupJson(g));
    json::object o;
    o["ok"] = true;
    o["groups"] = std::move(groups);
    co_return HttpReply{200, "application/json", json::serialize(o)};
}

// Relies on the router for a path that starts with /uploads/; a path shorter than those 9
// characters would make substr throw.
asio::awaitable<HttpReply> App::doUpload(const Request& r)
{
    const std::string_view name = r.path.substr(9);  // after "/uploads/"
    // Has to come before the path is built, because the name is joined to the directory as it
    // stands.
    if (!isUploadName(name))
        co_return errorReply(404, "文件不存在");
    const std::string path = m_cfg.dataDir + "/uploads/" + std::string(name);
    // Reads the whole file on a worker, so that the disk does not hold up the I/O thread. A file
    // that cannot be opened gives nothing and becomes a 404.
    const auto job = [&path]() -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return std::nullopt;
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    auto bytes = co_await offload(m_workers, &job);
    if (!bytes)
        co_return errorReply(404, "文件不存在");
    // The name is a view into r.path, so the request has to outlive the await above. Any extension
    // not listed below is served as webp, so a new picture type needs its own line here.
    auto ext = name.substr(name.find('.') + 1);
    std::string type = ext == "png" ? "image/png"
        : ext == "jpg"              ? "image/jpeg"
        : ext == "gif"              ? "image/gif"
                                    : "image/webp";
    co_return HttpReply{200, type, std::move(*bytes)};
}

}  // namespace hsrv
