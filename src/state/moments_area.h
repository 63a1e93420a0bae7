#pragma once
// The store's moments: the list the hello and the "moments" event replace, and the commands on
// a moment (like, comment, delete), which the server answers with the whole list again.

#include "observable_list.h"
#include "records.h"

class StateHub;
class WsService;

class MomentsArea {
public:
    explicit MomentsArea(StateHub& hub) : m_hub(hub) { }

    const ObservableList<MomentPtr>& moments() const { return m_moments; }
    // Hands the link's "moments" event to this area.
    void wire(WsService& ws);
    // The hello's list, or none at the end of a session; both return the areas that changed.
    unsigned replace(const QList<MomentPtr>& moments);
    unsigned clear();

    bool like(const QString& mid);
    bool comment(const QString& mid, const QString& text);
    bool remove(const QString& mid);

private:
    StateHub& m_hub;
    ObservableList<MomentPtr> m_moments;
};
