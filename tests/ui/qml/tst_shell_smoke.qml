import QtQuick
import QtTest
import Halcyra

TestCase {
    name: "ShellSmoke"
    function test_rootShowsLogin() {
        var root = createTemporaryObject(Qt.createComponent("qrc:/Halcyra/views/RootView.qml"), null)
        verify(root !== null)
    }
}
