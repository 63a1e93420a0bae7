#pragma once
// Helpers of the screenshot walks (not tests): find items of the real window by name, tap and type
// as a user does, wait for the app, and save what the window shows.

#include "halcyra_app.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QTest>
#include <cstdio>
#include <functional>

class AppModels;
class AppState;

// The app's own window over `state` and `models`, loaded into `engine` and shown; null when it
// could not be made or did not appear.
inline QQuickWindow* openAppWindow(QQmlApplicationEngine& engine, AppState& state, AppModels& models)
{
    HalcyraApp::prepareEngine(engine, &state, &models);
    engine.load(HalcyraApp::windowUrl());
    if (engine.rootObjects().isEmpty())
        return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

class WindowWalk {
public:
    WindowWalk(QQuickWindow* window, QString outDir) : m_window(window), m_out(std::move(outDir)) { }

    QQuickWindow* window() const { return m_window; }
    bool ok() const { return m_ok; }
    void fail(const char* what)
    {
        std::printf("FAILED %s\n", what);
        m_ok = false;
    }

    // The named item, the shown one when several carry the name (dialogs share button names).
    // Searched through the visual tree, which holds list delegates and popups too.
    QQuickItem* item(const QString& name, QQuickItem* under = nullptr) const
    {
        QList<QQuickItem*> all;
        collect(under ? under : m_window->contentItem(), name, all);
        for (QQuickItem* i : all)
            if (i->isVisible())
                return i;
        if (all.isEmpty())
            std::printf("no item %s\n", qPrintable(name));
        return all.value(0);
    }
    bool has(const QString& name) const
    {
        QList<QQuickItem*> all;
        collect(m_window->contentItem(), name, all);
        return !all.isEmpty();
    }

    static bool waitFor(const std::function<bool()>& condition, int ms = 10000)
    {
        return QTest::qWaitFor(condition, ms);
    }

    void click(QQuickItem* target)
    {
        if (!target)
            return fail("click on a missing item");
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(m_window, Qt::LeftButton, {}, centre.toPoint());
        QTest::qWait(150);
    }
    void click(const QString& name) { click(item(name)); }

    // Taps the field, then types into it.
    void type(QQuickItem* field, const QString& text)
    {
        if (!field)
            return fail("typing into a missing field");
        click(field);
        keys(text);
        QTest::qWait(50);
    }
    // One key event per character, as a keyboard sends them (any script: a character beyond the
    // first plane goes as one event, not as two halves).
    void keys(const QString& text)
    {
        for (const char32_t cp : text.toUcs4()) {
            const QString ch = QString::fromUcs4(&cp, 1);
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, ch);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, ch);
            QGuiApplication::sendEvent(m_window, &press);
            QGuiApplication::sendEvent(m_window, &release);
        }
    }

    // A popup (dialog, sheet) by name.
    QObject* popup(const QString& name) const { return m_window->findChild<QObject*>(name); }
    bool waitOpened(QObject* p)
    {
        if (p && waitFor([p] { return p->property("opened").toBool(); }))
            return true;
        fail("a dialog or sheet did not open");
        return false;
    }
    // Closed, or gone (a sheet made for one opening destroys itself).
    bool waitClosed(QObject* popup)
    {
        QPointer<QObject> p(popup);
        if (popup && waitFor([p] { return !p || !p->property("visible").toBool(); })) {
            QTest::qWait(300);
            return true;
        }
        fail("a dialog or sheet did not close");
        return false;
    }

    // The pointer rests in an empty corner, so no row shows its hover colour; a picture of what a
    // hover shows keeps it where it is.
    enum class Pointer { ToCorner, Stays };
    void save(const QString& name, Pointer pointer = Pointer::ToCorner)
    {
        if (pointer == Pointer::ToCorner)
            QTest::mouseMove(m_window, QPoint(36, m_window->height() - 10));
        QTest::qWait(500);  // transitions, spinners and pictures settle
        const QString path = m_out + QLatin1Char('/') + name;
        const bool saved = m_window->grabWindow().save(path);
        std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
        m_ok &= saved;
    }

private:
    static void collect(QQuickItem* root, const QString& name, QList<QQuickItem*>& out)
    {
        if (!root)
            return;
        if (root->objectName() == name)
            out.append(root);
        for (QQuickItem* child : root->childItems())
            collect(child, name, out);
    }

    QQuickWindow* m_window;
    QString m_out;
    bool m_ok = true;
};
