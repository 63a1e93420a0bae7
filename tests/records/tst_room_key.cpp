// A room's text key ("global", "dm:<peerId>", "group:<gid>") read and written in one place: what
// read marks, mutes, counts and notice targets are filed under.

#include "room_key.h"
#include "test_main.h"

#include <QTest>

class TestRoomKey : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void fromType_data();
    void fromType();
};

// Each row: the text, and the room it names as "type|id" ("" when it names none).
void TestRoomKey::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("room");
    QTest::newRow("hall") << "global" << "global|";
    QTest::newRow("direct") << "dm:u2" << "dm|u2";
    QTest::newRow("group") << "group:g1" << "group|g1";
    // Everything after the first colon is the id.
    QTest::newRow("id with a colon") << "group:a:b" << "group|a:b";
    QTest::newRow("direct without id") << "dm:" << "";
    QTest::newRow("group without id") << "group:" << "";
    QTest::newRow("type alone") << "dm" << "";
    QTest::newRow("hall with id") << "global:x" << "";
    QTest::newRow("other type") << "room:x" << "";
    QTest::newRow("case differs") << "Group:g1" << "";
    QTest::newRow("no colon") << "dmu2" << "";
    QTest::newRow("empty") << "" << "";
}

void TestRoomKey::parse()
{
    QFETCH(QString, text);
    QFETCH(QString, room);
    const std::optional<RoomKey> key = RoomKey::parse(text);
    QCOMPARE(key ? key->type() + '|' + key->id : QString(), room);
    // What it names is written back as it was read.
    if (key)
        QCOMPARE(key->toString(), text);
}

// Each row: a room type and id as QML and the protocol give them, and the text key ("" for none).
void TestRoomKey::fromType_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("key");
    QTest::newRow("hall") << "global" << "" << "global";
    QTest::newRow("hall ignores an id") << "global" << "x" << "global";
    QTest::newRow("direct") << "dm" << "u2" << "dm:u2";
    QTest::newRow("group") << "group" << "g1" << "group:g1";
    QTest::newRow("other type") << "channel" << "c" << "";
    QTest::newRow("no type") << "" << "x" << "";
}

void TestRoomKey::fromType()
{
    QFETCH(QString, type);
    QFETCH(QString, id);
    QFETCH(QString, key);
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    QCOMPARE(room ? room->toString() : QString(), key);
    if (room) {
        QCOMPARE(room->type(), type);
        // The hall is one room whatever id came along: one count, one mark, one mute.
        QCOMPARE(room == RoomKey::hall(), type == QLatin1String("global"));
    }
}

HALCYRA_TEST_GUILESS_MAIN(TestRoomKey)
#include "tst_room_key.moc"
