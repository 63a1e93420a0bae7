import QtQuick
import Halcyra

Item {
    objectName: "homeView"
}
