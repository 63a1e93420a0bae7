/*
 * Defines the client's logging categories; each starts at warning level, so info and debug output
 * needs a logging rule.
 */
#include "logging.h"

Q_LOGGING_CATEGORY(lcRest, "halcyra.rest", QtWarningMsg)
Q_LOGGING_CATEGORY(lcLink, "halcyra.link", QtWarningMsg)
Q_LOGGING_CATEGORY(lcState, "halcyra.state", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUi, "halcyra.ui", QtWarningMsg)
Q_LOGGING_CATEGORY(lcCache, "halcyra.cache", QtWarningMsg)
Q_LOGGING_CATEGORY(lcKeyring, "halcyra.keyring", QtWarningMsg)
