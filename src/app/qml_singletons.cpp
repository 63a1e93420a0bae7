#include "qml_singletons.h"

#include <QHash>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

namespace {

struct Instances {
    QPointer<AppState> state;
    QPointer<AppModels> models;
};

// Per engine: quick tests run one engine (and one store) per test file.
QHash<QQmlEngine*, Instances>& instances()
{
    static QHash<QQmlEngine*, Instances> map;
    return map;
}

// The engine must not delete what C++ owns, even an object without a parent.
template <class T> T* handOut(T* object, const char* name)
{
    if (!object) {
        qCritical("QML asked for the %s singleton of an engine without setQmlSingletons", name);
        return nullptr;
    }
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

}  // namespace

void setQmlSingletons(QQmlEngine& engine, AppState* state, AppModels* models)
{
    QQmlEngine* key = &engine;
    if (!instances().contains(key))
        QObject::connect(&engine, &QObject::destroyed, [key] { instances().remove(key); });
    instances()[key] = Instances{state, models};
}

AppState* qmlAppState(QQmlEngine* engine)
{
    return instances().value(engine).state;
}

AppState* AppStateForeign::create(QQmlEngine* engine, QJSEngine*)
{
    return handOut(instances().value(engine).state.data(), "AppState");
}

AppModels* AppModelsForeign::create(QQmlEngine* engine, QJSEngine*)
{
    return handOut(instances().value(engine).models.data(), "AppModels");
}
