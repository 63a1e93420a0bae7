/*
 * Tracks which links each user has open in this process and passes frames to them. LocalHub keeps
 * a map of links and a list of users in step: a user is in both exactly while holding at least one
 * link. Sends go through Conn::deliver, which forwards a frame at once or keeps it while the
 * link's hello is being built. Since a send can detach links, the loops over links run on copies.
 */
#include "hub.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace hsrv {

int wholeListKind(const std::string& frame)
{
    // The match is on exact text, trailing comma included, so "type" must be the first key,
    // written without spaces, with another key after it. A presence frame gives 2.
    static constexpr std::string_view kinds[]
        = {R"({"type":"moments",)", R"({"type":"presence",)", R"({"type":"friend-update",)"};
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        if (std::string_view(frame).starts_with(kinds[i]))
            return static_cast<int>(i) + 1;
    return 0;
}

void Conn::deliver(Frame f)
{
    if (!m_holding)
        return send(std::move(f));
    // A newer whole list replaces the one waiting, as it does in the send queue.
    if (const int kind = wholeListKind(*f); kind != 0)
        for (auto& held : m_held)
            if (wholeListKind(*held) == kind) {
                // The new list takes the old one's place in the queue. With 100 bytes held,
                // swapping a 40-byte list for a 60-byte one leaves 120; the sum must come before
                // the move empties f.
                m_heldBytes = m_heldBytes - held->size() + f->size();
                held = std::move(f);
                return;
            }
    m_heldBytes += f->size();
    m_held.push_back(std::move(f));
    // Checked after adding: 4096 frames may wait, and the next one ends the link.
    if (m_held.size() > kMaxHeldFrames || m_heldBytes > kMaxHeldBytes) {
        // Far behind before it has even started: it reconnects and starts again.
        dropHeld();
        closeWith(kCloseTryAgain);
    }
}

bool LocalHub::attach(const ConnPtr& c)
{
    auto& v = m_byUser[c->user.id];
    v.push_back(c);
    if (v.size() == 1) {
        m_order.push_back(c->user.id);
        return true;
    }
    return false;
}

bool LocalHub::detach(Conn* c)
{
    auto it = m_byUser.find(c->user.id);
    if (it == m_byUser.end())
        return false;
    auto& v = it->second;
    auto before = v.size();
    v.erase(std::remove_if(v.begin(), v.end(), [c](const ConnPtr& p) { return p.get() == c; }), v.end());
    // The link was not listed, perhaps because it was already detached; returning false keeps the
    // user from being reported offline twice.
    if (v.size() == before)
        return false;
    if (v.empty()) {
        m_byUser.erase(it);
        m_order.erase(std::remove(m_order.begin(), m_order.end(), c->user.id), m_order.end());
        return true;
    }
    return false;
}

void LocalHub::toUser(const std::string& uid, const Frame& f)
{
    auto it = m_byUser.find(uid);
    if (it == m_byUser.end())
        return;
    // Copy: a send may drop a slow link, which detaches it from this very list.
    auto conns = it->second;
    for (auto& c : conns)
        c->deliver(f);
}

void LocalHub::toUserExcept(const std::string& uid, const Conn* except, const Frame& f)
{
    auto it = m_byUser.find(uid);
    if (it == m_byUser.end())
        return;
    auto conns = it->second;
    for (auto& c : conns)
        if (c.get() != except)
            c->deliver(f);
}

void LocalHub::toUsers(const std::vector<std::string>& uids, const Frame& f)
{
    // A user named twice in uids gets the frame once.
    std::vector<std::string> seen;
    for (const auto& u : uids) {
        if (std::find(seen.begin(), seen.end(), u) != seen.end())
            continue;
        seen.push_back(u);
        toUser(u, f);
    }
}

void LocalHub::toAll(const Frame& f)
{
    // The links are gathered first because a detach during sending could erase entries from the
    // map being walked.
    std::vector<ConnPtr> all;
    for (auto& [uid, v] : m_byUser)
        all.insert(all.end(), v.begin(), v.end());
    for (auto& c : all)
        c->deliver(f);
}

std::vector<std::string> LocalHub::onlineUsers() const
{
    return m_order;
}

std::vector<ConnPtr> LocalHub::connsOf(const std::string& uid) const
{
    auto it = m_byUser.find(uid);
    return it == m_byUser.end() ? std::vector<ConnPtr>{} : it->second;
}

}  // namespace hsrv
