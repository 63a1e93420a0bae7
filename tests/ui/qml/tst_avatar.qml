import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// Avatars and network pictures. The store's server is a closed local port, so every picture
// that needs the network fails to load.
TestCase {
    id: testCase
    name: "Avatar"
    width: 400
    height: 400
    visible: true
    when: windowShown

    Component { id: avatarComponent; AvatarWidget {} }
    Component { id: homeComponent; HomeView { anchors.fill: parent } }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function test_fallbackLetter_data() {
        return [
            { tag: "chinese name", name: "张三", letter: "张" },
            { tag: "lower case stays", name: "alice", letter: "a" },
            { tag: "emoji with skin tone", name: "👍🏽好", letter: "👍🏽" },
            { tag: "family emoji", name: "👨‍👩‍👧x", letter: "👨‍👩‍👧" },
            { tag: "flag", name: "🇨🇳中", letter: "🇨🇳" },
            { tag: "combining mark", name: "e\u0301t", letter: "e\u0301" },
            { tag: "empty", name: "", letter: "?" },
        ]
    }

    function test_fallbackLetter(data) {
        var avatar = createTemporaryObject(avatarComponent, testCase, { name: data.name, radius: 20 })
        var fallback = find(avatar, "avatarFallback")
        verify(fallback.visible)
        compare(fallback.color, Theme.accent)
        compare(fallback.radius, 20)
        compare(avatar.width, 40)
        var letter = find(avatar, "avatarLetter")
        compare(letter.text, data.letter)
        compare(letter.color, Qt.color("white"))
        compare(letter.font.weight, 700)
        compare(letter.font.pixelSize, 16)
        compare(findChild(avatar, "avatarImage"), null)
    }

    function test_pictureUrl_data() {
        return [
            { tag: "server path", ref: "/uploads/a.png", url: AppState.baseUrl + "/uploads/a.png" },
            { tag: "https", ref: "https://cdn.example/a.png", url: "https://cdn.example/a.png" },
            { tag: "plain http", ref: "http://cdn.example/a.png", url: "http://cdn.example/a.png" },
        ]
    }

    function test_pictureUrl(data) {
        var avatar = createTemporaryObject(avatarComponent, testCase, { name: "张三", avatarUrl: data.ref, radius: 20 })
        compare(avatar.pictureUrl, data.url)
        verify(!find(avatar, "avatarFallback").visible)
        var image = find(avatar, "avatarImage")
        compare(image.url, data.url)
        compare(image.width, 40)
        compare(image.height, 40)
    }

    // A reference that cannot be loaded shows the grey circle with the broken picture, not the
    // letter; while loading the spinner shows.
    function test_brokenPicture() {
        var avatar = createTemporaryObject(avatarComponent, testCase, { name: "张三", avatarUrl: "/missing.png", radius: 20 })
        var image = find(avatar, "avatarImage")
        tryVerify(function() { return image.status === Image.Error }, 5000)
        var placeholder = find(image, "imagePlaceholder")
        verify(placeholder.visible)
        compare(placeholder.color, Theme.divider)
        compare(placeholder.radius, 20)
        verify(find(image, "brokenImage").visible)
        compare(findChild(image, "imageSpinner"), null)
        verify(!find(avatar, "avatarFallback").visible)
    }

    function test_railAvatarWithoutUser() {
        verify(AppState.userId === "")
        var home = createTemporaryObject(homeComponent, testCase)
        compare(find(find(home, "railAvatar"), "avatarLetter").text, "?")
        compare(find(home, "railAvatar").radius, 22)
    }

    // A picture that loads: drawn as a circle at the avatar's size, no placeholder, and kept in
    // the disk cache.
    function test_loadedPicture() {
        var url = TestImages.serverUrl + "/avatar-" + Date.now() + ".png"
        var avatar = createTemporaryObject(avatarComponent, testCase, { name: "张三", avatarUrl: url, radius: 20 })
        var image = find(avatar, "avatarImage")
        tryVerify(function() { return image.status === Image.Ready }, 5000)
        verify(!find(image, "imagePlaceholder").visible)
        var picture = findChild(image, "picture")
        compare(picture.sourceSize.width, 40)
        compare(picture.sourceSize.height, 40)
        compare(picture.fillMode, Image.PreserveAspectCrop)
        verify(findChild(image, "roundPicture").visible)
        verify(!picture.visible)
        // The green picture fills the circle and nothing outside it.
        tryVerify(function() {
            var shot = grabImage(avatar)
            return shot.pixel(20, 20).g > 0.6 && shot.pixel(20, 20).r < 0.4
        }, 3000)
        var shot = grabImage(avatar)
        verify(!(shot.pixel(1, 1).g > 0.6 && shot.pixel(1, 1).r < 0.4), "the corner is outside the circle")
        tryVerify(function() { return TestImages.cachedFiles() > 0 }, 3000)
    }

    function test_rectanglePicture() {
        var component = Qt.createComponent("qrc:/Halcyra/widgets/HalcyraNetworkImage.qml")
        var image = createTemporaryObject(component, testCase,
            { url: TestImages.serverUrl + "/photo.png", width: 120, height: 80 })
        verify(image.status === Image.Ready || find(image, "imageSpinner").visible)
        tryVerify(function() { return image.status === Image.Ready }, 5000)
        verify(findChild(image, "picture").visible)
        verify(!find(image, "imagePlaceholder").visible)
        compare(findChild(image, "roundPicture"), null)
        compare(findChild(image, "brokenImage"), null)

        var missing = createTemporaryObject(component, testCase,
            { url: TestImages.serverUrl + "/missing.png", width: 120, height: 80 })
        tryVerify(function() { return missing.status === Image.Error }, 5000)
        verify(find(missing, "brokenImage").visible)
        compare(find(missing, "imagePlaceholder").radius, 0)
    }
}
