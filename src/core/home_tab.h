#pragma once
// The pages of the home screen, in the order of its navigation rail. The store's tab index and
// the rail (QML: `HomeTab.Messages`) both count with these.

#include <QObject>

// An object type only so that QML reaches the enum by the type's name; never made.
class HomeTab : public QObject {
    Q_OBJECT

public:
    enum Page {
        Messages = 0,
        Contacts = 1,
        Discover = 2,
        Profile = 3,
    };
    Q_ENUM(Page)

    HomeTab() = delete;
};
