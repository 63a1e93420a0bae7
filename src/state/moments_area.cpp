/*
 * Keeps the list of moments and sends the commands on them; a command only goes out over the link
 * and leaves the local list alone, which changes when a list arrives through replace().
 */
#include "moments_area.h"

#include "same_record.h"
#include "state_hub.h"
#include "ws_service.h"

void MomentsArea::wire(WsService& ws)
{
    ws.onMoments = [this](QList<MomentPtr> moments) { m_hub.notify(replace(moments)); };
}

unsigned MomentsArea::replace(const QList<MomentPtr>& moments)
{
    return same::replaceById(m_moments, moments) ? StateHub::kMoments : StateHub::kNone;
}

unsigned MomentsArea::clear()
{
    // Read before the list is emptied, so that clearing an empty list reports no changed area.
    const bool had = !m_moments.isEmpty();
    m_moments.clear();
    return had ? StateHub::kMoments : StateHub::kNone;
}

bool MomentsArea::like(const QString& mid)
{
    if (!m_hub.readyOrToast())
        return false;
    m_hub.link().momentLike(mid);
    return true;
}

bool MomentsArea::comment(const QString& mid, const QString& text)
{
    if (!m_hub.readyOrToast())
        return false;
    m_hub.link().momentComment(mid, text);
    return true;
}

bool MomentsArea::remove(const QString& mid)
{
    if (!m_hub.readyOrToast())
        return false;
    m_hub.link().momentDelete(mid);
    return true;
}
