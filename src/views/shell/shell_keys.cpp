/*
 * Watches one window through an event filter and turns three key combinations into signals,
 * leaving the action to whoever is connected. Returning true ends the key press here; false lets
 * it travel on to the items.
 */
#include "shell_keys.h"

#include <QKeyEvent>

ShellKeys::~ShellKeys()
{
    // The QPointer is null if the window was destroyed first.
    if (m_window)
        m_window->removeEventFilter(this);
}

void ShellKeys::setWindow(QWindow* window)
{
    if (m_window == window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (m_window)
        m_window->installEventFilter(this);
    Q_EMIT windowChanged();
}

void ShellKeys::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    Q_EMIT enabledChanged();
}

bool ShellKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_enabled || watched != m_window || event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // Arrow keys may come with the keypad flag.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    // Modifiers are compared exactly, so Ctrl+Shift+K passes through.
    if (mods == Qt::ControlModifier && key->key() == Qt::Key_K) {
        Q_EMIT switcherRequested();
        return true;
    }
    // The exact match also keeps Alt+Shift+Down out of this branch and leaves it for the next one.
    if (mods == Qt::AltModifier && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
        Q_EMIT adjacentRequested(key->key() == Qt::Key_Up ? -1 : 1);
        return true;
    }
    if (mods == (Qt::AltModifier | Qt::ShiftModifier) && key->key() == Qt::Key_Down) {
        Q_EMIT nextUnreadRequested();
        return true;
    }
    return false;
}
