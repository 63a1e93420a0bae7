/*
 * Takes the store as a plain QObject; an object that is not an AppState counts as no store.
 */
#include "store_view_state.h"

#include "app_state.h"

QObject* StoreViewState::storeObject() const
{
    return m_state.data();
}

void StoreViewState::setStore(QObject* state)
{
    auto* s = qobject_cast<AppState*>(state);
    if (s == m_state)
        return;
    AppState* previous = m_state.data();
    m_state = s;
    storeSet(previous);
    Q_EMIT storeChanged();
}
