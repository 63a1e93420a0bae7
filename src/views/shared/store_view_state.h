#pragma once
// The base of every view-state class that reads the store: each is given the store by its page
// (`store: AppState`) and keeps the screen's rules, so tests drive them without QML.

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class AppState;

class StoreViewState : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    // The store; QML hands over the singleton `AppState`.
    Q_PROPERTY(QObject* store READ storeObject WRITE setStore NOTIFY storeChanged)

public:
    explicit StoreViewState(QObject* parent = nullptr) : QObject(parent) { }

    QObject* storeObject() const;
    AppState* store() const { return m_state.data(); }
    void setStore(QObject* state);

Q_SIGNALS:
    void storeChanged();

protected:
    // After the store changed (possibly to none), before storeChanged: connections to `previous`
    // go, those to the new store come.
    virtual void storeSet(AppState* previous) { Q_UNUSED(previous); }

private:
    QPointer<AppState> m_state;
};
