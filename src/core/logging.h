#pragma once
// The client's logging categories. Off by default except warnings; turn them on with
// QT_LOGGING_RULES="halcyra.*.debug=true" (or e.g. "halcyra.link.info=true").
//
// A log line may name a path, a status, an error kind, a count or a duration. It never holds a
// token, a password, an authenticator code, a two-step secret or the text of a message.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcRest)  // "halcyra.rest": the end of every REST request
Q_DECLARE_LOGGING_CATEGORY(lcLink)  // "halcyra.link": the real-time link and its dropped frames
Q_DECLARE_LOGGING_CATEGORY(lcState)  // "halcyra.state": sessions starting and ending, snapshots
Q_DECLARE_LOGGING_CATEGORY(lcUi)  // "halcyra.ui": the window and its QML
Q_DECLARE_LOGGING_CATEGORY(lcCache)  // "halcyra.cache": the local copy on disk set aside or given up
Q_DECLARE_LOGGING_CATEGORY(lcKeyring)  // "halcyra.keyring": the system keyring's answers and failures
