import QtQuick
import Halcyra

Item {
    objectName: "authView"
}
