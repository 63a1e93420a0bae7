#pragma once
// How QML reaches the store and its models: the typed singletons `AppState` and `AppModels` of the
// module "Halcyra" (`AppState.tabIndex`, `AppModels.sessions`). The state and models layers know
// nothing of QML, so their types are registered here as foreign types. Each engine hands out the
// instances given to setQmlSingletons (by HalcyraApp, or a test's setup) before it loads any QML;
// they stay owned by C++.

#include "app_models.h"
#include "app_state.h"
#include "home_tab.h"
#include "list_models.h"
#include "text_limits.h"

#include <QObject>
#include <QtQml/qqml.h>

class QJSEngine;
class QQmlEngine;

// Both must outlive the engine's QML; `models` must be built over `state`.
void setQmlSingletons(QQmlEngine& engine, AppState* state, AppModels* models);
// What `engine` hands out as `AppState` (null before setQmlSingletons).
AppState* qmlAppState(QQmlEngine* engine);

struct AppStateForeign {
    Q_GADGET
    QML_FOREIGN(AppState)
    QML_NAMED_ELEMENT(AppState)
    QML_SINGLETON
public:
    static AppState* create(QQmlEngine* engine, QJSEngine*);
};

struct AppModelsForeign {
    Q_GADGET
    QML_FOREIGN(AppModels)
    QML_NAMED_ELEMENT(AppModels)
    QML_SINGLETON
public:
    static AppModels* create(QQmlEngine* engine, QJSEngine*);
};

// The lengths of text_limits.h, for QML: `Limits.nameChars`, `Limits.length(text)` (code points).
class LimitsForQml : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Limits)
    QML_SINGLETON
    Q_PROPERTY(int messageChars READ messageChars CONSTANT)
    Q_PROPERTY(int counterFromChars READ counterFromChars CONSTANT)
    Q_PROPERTY(int nameChars READ nameChars CONSTANT)
    Q_PROPERTY(int momentChars READ momentChars CONSTANT)
    Q_PROPERTY(int commentChars READ commentChars CONSTANT)
    Q_PROPERTY(int announcementChars READ announcementChars CONSTANT)
    Q_PROPERTY(int picturesPerMessage READ picturesPerMessage CONSTANT)

public:
    using QObject::QObject;

    static int messageChars() { return Limits::kMessageChars; }
    static int counterFromChars() { return Limits::kCounterFromChars; }
    static int nameChars() { return Limits::kNameChars; }
    static int momentChars() { return Limits::kMomentChars; }
    static int commentChars() { return Limits::kCommentChars; }
    static int announcementChars() { return Limits::kAnnouncementChars; }
    static int picturesPerMessage() { return Limits::kPicturesPerMessage; }
    Q_INVOKABLE int length(const QString& text) const { return Limits::length(text); }
    Q_INVOKABLE QString cut(const QString& text, int max) const { return Limits::cut(text, max); }
};

// The home screen's pages: `HomeTab.Messages` .. `HomeTab.Profile`.
struct HomeTabForeign {
    Q_GADGET
    QML_FOREIGN(HomeTab)
    QML_NAMED_ELEMENT(HomeTab)
    QML_UNCREATABLE("HomeTab only names the pages.")
};

// The list models are known to QML as the types of properties only (AppModels', and the chat
// pane's messages).
struct SessionListModelForeign {
    Q_GADGET
    QML_FOREIGN(SessionListModel)
    QML_ANONYMOUS
};
struct FriendsModelForeign {
    Q_GADGET
    QML_FOREIGN(FriendsModel)
    QML_ANONYMOUS
};
struct FriendRequestsModelForeign {
    Q_GADGET
    QML_FOREIGN(FriendRequestsModel)
    QML_ANONYMOUS
};
struct GroupsModelForeign {
    Q_GADGET
    QML_FOREIGN(GroupsModel)
    QML_ANONYMOUS
};
struct SearchResultsModelForeign {
    Q_GADGET
    QML_FOREIGN(SearchResultsModel)
    QML_ANONYMOUS
};
struct ConversationModelForeign {
    Q_GADGET
    QML_FOREIGN(ConversationModel)
    QML_ANONYMOUS
};
struct MomentsModelForeign {
    Q_GADGET
    QML_FOREIGN(MomentsModel)
    QML_ANONYMOUS
};
