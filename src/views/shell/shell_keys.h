#pragma once
// The home screen's keys for moving between rooms, wherever the focus is: Ctrl+K (the quick
// switcher), Alt+Up / Alt+Down (the previous / next room of the session list) and Alt+Shift+Down
// (the next room with unread messages). They are taken from the window before any item sees
// them: a text field would otherwise keep Ctrl+K (delete to the end of the line) for itself.

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

class ShellKeys : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The window whose keys are watched (QML hands over `Window.window`).
    Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    // Off: every key goes on to the items as usual.
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

public:
    using QObject::QObject;
    ~ShellKeys() override;

    QWindow* window() const { return m_window.data(); }
    void setWindow(QWindow* window);
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);

Q_SIGNALS:
    void windowChanged();
    void enabledChanged();
    void switcherRequested();
    // -1: the room before the open one; +1: the one after it.
    void adjacentRequested(int delta);
    void nextUnreadRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWindow> m_window;
    bool m_enabled = true;
};
