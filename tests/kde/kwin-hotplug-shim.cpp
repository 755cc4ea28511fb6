// Loaded into kwin_wayland 5.27 (Debian 12's build, virtual backend) with LD_PRELOAD, so that a
// test can plug and unplug outputs as a docking station does, which the virtual backend alone
// cannot. It serves, on KWin's own session-bus connection (destination org.kde.KWin):
//
//   path /LumenveilTestHotPlug, interface org.lumenveil.Test.HotPlug
//     plug(s name, i width, i height) -> s   a new output under the connector name given
//     unplug(s name) -> s                    the output goes, as a cable pulled out
//     list() -> s                            "NAME enabled; NAME disabled; ..."
//
// Answers that begin with "ERROR:" say why nothing was done. It reaches into KWin through
// symbols that its build exports but does not publish, and finds two private fields by their
// contents: a test tool for this one KWin, never something to ship.

#include <unistd.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMap>
#include <QMetaObject>
#include <QPoint>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <cstdint>
#include <cstring>
#include <memory>

namespace KWin {
class Output {
public:
    QString name() const;
    bool isEnabled() const;
    void unref();
};
class Workspace {
public:
    Output* activeOutput() const;
    static Workspace* _self;
};
class VirtualBackend {
public:
    Output* createOutput(const QPoint& position, const QSize& size, double scale);
};
class OutputMode;
// As outputconfiguration.h of KWin 5.27 lays it out (checked below against the output's state).
struct OutputChangeSet {
    std::weak_ptr<OutputMode> mode;
    bool enabled;
};
class OutputConfiguration {
public:
    std::shared_ptr<OutputChangeSet> changeSet(Output* output);
    QMap<Output*, std::shared_ptr<OutputChangeSet>> m_properties;
};
class OutputBackend {
public:
    bool applyOutputChanges(const OutputConfiguration& config);
    // Signals, which are plain member functions in Qt 5.
    void outputAdded(Output* output);
    void outputRemoved(Output* output);
    void outputsQueried();
};
}  // namespace KWin

namespace {

constexpr const char* kPath = "/LumenveilTestHotPlug";
constexpr const char* kInterface = "org.lumenveil.Test.HotPlug";

// Reads memory that may not be mapped without faulting: through a pipe, whose write fails
// with EFAULT on an unmapped address.
class MemoryProbe {
public:
    MemoryProbe() { ok_ = ::pipe(fds_) == 0; }
    ~MemoryProbe() {
        if (ok_) {
            ::close(fds_[0]);
            ::close(fds_[1]);
        }
    }
    MemoryProbe(const MemoryProbe&) = delete;
    MemoryProbe& operator=(const MemoryProbe&) = delete;

    bool readable(const void* address, std::size_t size) {
        char scratch[256];
        if (!ok_ || size > sizeof scratch) return false;
        if (::write(fds_[1], address, size) != static_cast<ssize_t>(size)) return false;
        return ::read(fds_[0], scratch, size) == static_cast<ssize_t>(size);
    }

private:
    int fds_[2] = {-1, -1};
    bool ok_ = false;
};

// A Qt 5 container's shared data header at `address`, if it looks like one of `size` elements.
const QArrayData* arrayDataAt(MemoryProbe& probe, const void* address, int size) {
    if (!probe.readable(address, sizeof(void*))) return nullptr;
    const void* data = *static_cast<void* const*>(address);
    if (data == nullptr || (reinterpret_cast<std::uintptr_t>(data) & 7) != 0) return nullptr;
    if (!probe.readable(data, sizeof(QArrayData))) return nullptr;
    const auto* header = static_cast<const QArrayData*>(data);
    if (header->size != size || header->offset < 16 || header->offset > 64) return nullptr;
    return header;
}

QObject* virtualBackend() {
    KWin::Workspace* workspace = KWin::Workspace::_self;
    if (workspace == nullptr || workspace->activeOutput() == nullptr) return nullptr;
    // A virtual output's parent is its backend.
    QObject* backend = reinterpret_cast<QObject*>(workspace->activeOutput())->parent();
    if (backend == nullptr ||
        std::strcmp(backend->metaObject()->className(), "KWin::VirtualBackend") != 0)
        return nullptr;
    return backend;
}

QList<QObject*> outputsOf(QObject* backend) {
    QList<QObject*> outputs;
    for (QObject* child : backend->children()) {
        if (child->inherits("KWin::Output")) outputs << child;
    }
    return outputs;
}

KWin::Output* asOutput(QObject* object) { return reinterpret_cast<KWin::Output*>(object); }

QString list(QObject* backend) {
    QStringList seen;
    for (QObject* child : outputsOf(backend)) {
        seen << asOutput(child)->name() + (asOutput(child)->isEnabled() ? " enabled" : " disabled");
    }
    return seen.join("; ");
}

// The backend's own list of its outputs (a QVector<VirtualOutput*>), found as the one field
// that holds exactly its output children.
QVector<QObject*>* outputVectorOf(QObject* backend) {
    const QList<QObject*> children = outputsOf(backend);
    const QSet<QObject*> expected(children.begin(), children.end());
    MemoryProbe probe;
    for (std::size_t offset = 16; offset < 512; offset += 8) {
        char* field = reinterpret_cast<char*>(backend) + offset;
        const QArrayData* header = arrayDataAt(probe, field, expected.size());
        if (header == nullptr) continue;
        auto* const* elements = reinterpret_cast<QObject* const*>(
            reinterpret_cast<const char*>(header) + header->offset);
        if (!probe.readable(elements, sizeof(void*) * static_cast<std::size_t>(header->size)))
            continue;
        QSet<QObject*> found;
        for (int i = 0; i < header->size; ++i) found.insert(elements[i]);
        if (found == expected) return reinterpret_cast<QVector<QObject*>*>(field);
    }
    return nullptr;
}

// A new output under `name`: made with the backend's signals held back, its name (the QString
// that holds "Virtual-N") written over, then announced as the backend announces its own.
QString plug(const QString& name, int width, int height) {
    QObject* backend = virtualBackend();
    if (backend == nullptr) return "ERROR: no virtual backend";
    backend->blockSignals(true);
    KWin::Output* output = reinterpret_cast<KWin::VirtualBackend*>(backend)->createOutput(
        QPoint(0, 0), QSize(width, height), 1.0);
    backend->blockSignals(false);
    if (output == nullptr) return "ERROR: the backend made no output";
    const QString old = output->name();
    MemoryProbe probe;
    int rewritten = 0;
    for (std::size_t offset = 16; offset < 2048; offset += 8) {
        char* field = reinterpret_cast<char*>(output) + offset;
        if (!probe.readable(field, sizeof(void*))) break;
        const QArrayData* header = arrayDataAt(probe, field, old.size());
        if (header == nullptr) continue;
        const char* text = reinterpret_cast<const char*>(header) + header->offset;
        const std::size_t bytes = 2 * static_cast<std::size_t>(old.size());
        if (!probe.readable(text, bytes) || std::memcmp(text, old.utf16(), bytes) != 0) continue;
        *reinterpret_cast<QString*>(field) = name;
        ++rewritten;
    }
    auto* announcer = reinterpret_cast<KWin::OutputBackend*>(backend);
    announcer->outputAdded(output);
    announcer->outputsQueried();
    if (rewritten == 0) return "ERROR: the output's name was not found; it is " + old;
    return output->name();
}

// The output goes as the backend removes its own: disabled, out of the backend's list,
// announced, and released once nobody holds it.
QString unplug(const QString& name) {
    QObject* backend = virtualBackend();
    if (backend == nullptr) return "ERROR: no virtual backend";
    QObject* victim = nullptr;
    for (QObject* child : outputsOf(backend)) {
        if (asOutput(child)->name() == name) victim = child;
    }
    if (victim == nullptr) return "ERROR: no output " + name;
    KWin::Output* output = asOutput(victim);
    QVector<QObject*>* outputs = outputVectorOf(backend);
    if (outputs == nullptr) return "ERROR: the backend's list of outputs was not found";
    auto* outputBackend = reinterpret_cast<KWin::OutputBackend*>(backend);
    if (output->isEnabled()) {
        KWin::OutputConfiguration configuration;
        std::shared_ptr<KWin::OutputChangeSet> change = configuration.changeSet(output);
        if (!change->enabled) return "ERROR: KWin's change set is not laid out as expected";
        change->enabled = false;
        outputBackend->applyOutputChanges(configuration);
        if (output->isEnabled()) return "ERROR: the output stayed enabled";
    }
    outputs->removeOne(victim);
    outputBackend->outputRemoved(output);
    victim->setParent(nullptr);
    QMetaObject::invokeMethod(
        victim, [output] { output->unref(); }, Qt::QueuedConnection);
    outputBackend->outputsQueried();
    return list(backend);
}

class HotPlugObject : public QDBusVirtualObject {
public:
    using QDBusVirtualObject::QDBusVirtualObject;

    QString introspect(const QString&) const override {
        return QString(
                   "<interface name=\"%1\">"
                   "<method name=\"plug\"><arg direction=\"in\" type=\"s\"/>"
                   "<arg direction=\"in\" type=\"i\"/><arg direction=\"in\" type=\"i\"/>"
                   "<arg direction=\"out\" type=\"s\"/></method>"
                   "<method name=\"unplug\"><arg direction=\"in\" type=\"s\"/>"
                   "<arg direction=\"out\" type=\"s\"/></method>"
                   "<method name=\"list\"><arg direction=\"out\" type=\"s\"/></method>"
                   "</interface>")
            .arg(kInterface);
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        const QList<QVariant> arguments = message.arguments();
        const QString member = message.member();
        QString answer;
        if (member == "plug" && arguments.size() == 3) {
            answer = plug(arguments[0].toString(), arguments[1].toInt(), arguments[2].toInt());
        } else if (member == "unplug" && arguments.size() == 1) {
            answer = unplug(arguments[0].toString());
        } else if (member == "list" && arguments.isEmpty()) {
            QObject* backend = virtualBackend();
            answer = backend ? list(backend) : QString("ERROR: no virtual backend");
        } else {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
            return true;
        }
        connection.send(message.createReply(answer));
        return true;
    }
};

void registerHotPlug() {
    QTimer::singleShot(0, [] {
        auto* object = new HotPlugObject(QCoreApplication::instance());
        if (!QDBusConnection::sessionBus().registerVirtualObject(kPath, object)) {
            qWarning("kwin-hotplug-shim: %s could not be registered", kPath);
        }
    });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(registerHotPlug)
