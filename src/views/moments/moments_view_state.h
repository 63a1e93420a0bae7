#pragma once
// The moments page's rules: posting from the composer (trimmed, over REST, the toast after), the
// comment dialog's text, likes and deletes, the feed's time text and picture addresses, and the
// comment lines. The page's QML binds to this and to AppModels.moments (newest first).
//
// A post that fails gives its text back to the composer when the page is still open and the
// composer is still empty; what the user typed since is never overwritten.

#include "store_view_state.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

class MomentsViewState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // What the composer holds now; the page writes it on every edit.
    Q_PROPERTY(QString composerText READ composerText WRITE setComposerText NOTIFY composerTextChanged)
    // How many moments the feed holds (the page shows its empty text at 0).
    Q_PROPERTY(int momentCount READ momentCount NOTIFY momentCountChanged)
    // Posts started here that have not been answered yet.
    Q_PROPERTY(int postsInFlight READ postsInFlight NOTIFY postsInFlightChanged)

public:
    using StoreViewState::StoreViewState;

    QString composerText() const { return m_composerText; }
    void setComposerText(const QString& text);
    int postsInFlight() const { return m_postsInFlight; }
    int momentCount() const;

    // The trimmed text, or nothing when only white space was typed.
    static std::optional<QString> trimmedText(const QString& typed);
    // "M-D HH:mm" in local time, without a year: 1-1 00:00, 3-7 09:05, 12-25 18:30.
    static QString formatTime(qint64 msecsSinceEpoch);
    // One comment as one line of styled text: the name and ": " in blue, then the text. Both are
    // escaped, so whatever a user wrote shows as typed and nothing in it is taken as markup.
    static QString formatCommentLine(const QString& name, const QString& text);

    // Posts the composer's text. False when it is only white space (the field keeps it); true when
    // the post has started and the field is to be emptied at once.
    Q_INVOKABLE bool post(const QString& typed);
    // Sends a comment with the trimmed text (nothing when it is empty). False only when the link
    // is down: the toast says so and the dialog keeps the text, which would otherwise be lost.
    Q_INVOKABLE bool comment(const QString& momentId, const QString& typed);
    Q_INVOKABLE void like(const QString& momentId);
    Q_INVOKABLE void remove(const QString& momentId);
    Q_INVOKABLE QString _fmtTime(double msecsSinceEpoch) const { return formatTime(qint64(msecsSinceEpoch)); }
    // Picture addresses through ServerConfig::resourceUrlFor; takes a variant, as a delegate may
    // ask before its roles are set.
    Q_INVOKABLE QStringList pictureUrls(const QVariant& refs) const;
    // The comment lines of a moment, from its `comments` role.
    Q_INVOKABLE QStringList commentLines(const QVariant& comments) const;

    // Posts one moment with `text` and no pictures, then shows "发布成功" or "发布失败: " + the
    // error as a toast. Runs on by itself when the page goes. True when the server took it.
    static QCoro::Task<bool> _postMoment(QPointer<AppState> state, QString text);

Q_SIGNALS:
    void composerTextChanged();
    // The text of a failed post is back; the page puts it into the composer.
    void textRestored(const QString& text);
    void postsInFlightChanged();
    void momentCountChanged();

protected:
    void storeSet(AppState* previous) override;

private:
    QCoro::Task<void> postAndRestore(QString text);

    QString m_composerText;
    int m_postsInFlight = 0;
};
