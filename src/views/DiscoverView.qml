import QtQuick

// This page arrives with its own screen; until then the area stays empty.
Item {}
