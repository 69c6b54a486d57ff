#include "traywatch.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#if QT_VERSION_MAJOR < 6
#include <QX11Info>
#endif

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <xcb/xcb.h>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// How long the watcher may take to answer; a panel that hangs answers never.
constexpr int kWatcherTimeoutMs = 5000;

// Asks the watcher for a property and hands the value (invalid when there is
// no answer) to done, in receiver's thread. Never waits: the WebSocket server
// runs on the same thread, and a hung panel must not stall the desk's page.
void askWatcher(const char *name, QObject *receiver, std::function<void(const QVariant &)> done)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        done(QVariant());
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << kWatcherService << QString::fromLatin1(name);
    get.setAutoStartService(false);
    auto *call = new QDBusPendingCallWatcher(bus.asyncCall(get, kWatcherTimeoutMs), receiver);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, receiver, [call, done] {
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        done(reply.type() == QDBusMessage::ReplyMessage
                 ? reply.arguments().value(0).value<QDBusVariant>().variant()
                 : QVariant());
    });
}

// The watcher's list holds an item of this process: Qt names it
// org.kde.StatusNotifierItem-<pid>-<n>; some watchers list the sender instead.
bool listsOurItem(const QStringList &items)
{
    const QString ours =
        QStringLiteral("StatusNotifierItem-%1-").arg(QCoreApplication::applicationPid());
    const QString sender = QDBusConnection::sessionBus().baseService();
    return std::any_of(items.cbegin(), items.cend(), [&](const QString &item) {
        return item.contains(ours) || item.startsWith(sender);
    });
}

// Qt's own connection to the X server; null on another platform. Qt 5 hands
// it out through its X11 Extras, Qt 6 through the application's native interface.
xcb_connection_t *x11Connection()
{
#if QT_VERSION_MAJOR < 6
    return QX11Info::isPlatformX11() ? QX11Info::connection() : nullptr;
#else
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
#endif
}

// Some client owns the X screen's system tray selection.
bool xembedTrayPresent()
{
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return false;
    // The screen that DISPLAY names, which is the application's.
    char *host = nullptr;
    int display = 0;
    int screen = 0;
    if (!xcb_parse_display(nullptr, &host, &display, &screen))
        return false;
    std::free(host);
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, false, quint16(name.size()), name.constData()),
        nullptr);
    if (!atom)
        return false;
    xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
    std::free(atom);
    return owned;
}

} // namespace

TrayWatch::TrayWatch(QObject *parent) : QObject(parent)
{
    xembedPoll.setInterval(1000);
    connect(&xembedPoll, &QTimer::timeout, this, &TrayWatch::check);
    itemPoll.setSingleShot(true);
    itemPoll.setInterval(300);
    connect(&itemPoll, &QTimer::timeout, this, &TrayWatch::checkItem);
}

bool TrayWatch::trayPresent() const
{
    return xembedTrayPresent() || hostRegistered;
}

void TrayWatch::start()
{
    if (watching)
        return;
    watching = true;
    if (x11Connection())
        xembedPoll.start();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        check();
        return;
    }
    auto *services = new QDBusServiceWatcher(kWatcherService, bus,
                                             QDBusServiceWatcher::WatchForRegistration |
                                                 QDBusServiceWatcher::WatchForUnregistration,
                                             this);
    connect(services, &QDBusServiceWatcher::serviceRegistered, this, &TrayWatch::askForHost);
    connect(services, &QDBusServiceWatcher::serviceUnregistered, this,
            [this] { hostRegistered = false; });
    // A panel registers as host after the watcher is up, also when it restarts.
    bus.connect(kWatcherService, kWatcherPath, kWatcherService,
                QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(askForHost()));
    // The first look waits for the watcher's answer: with both kinds of tray
    // Qt uses the D-Bus one, and the balloon must know which it is.
    askForHost();
}

void TrayWatch::askForHost()
{
    askWatcher("IsStatusNotifierHostRegistered", this, [this](const QVariant &registered) {
        hostRegistered = registered.toBool();
        check();
    });
}

void TrayWatch::check()
{
    if (found) {
        itemPoll.start();
        return;
    }
    if (!watching || !trayPresent())
        return;
    found = true;
    xembedPoll.stop();
    Q_EMIT trayAppeared();
}

void TrayWatch::checkItem()
{
    if (!hostRegistered)
        return;
    askWatcher("RegisteredStatusNotifierItems", this, [this](const QVariant &items) {
        if (hostRegistered && !listsOurItem(items.toStringList()))
            Q_EMIT itemLost();
    });
}
