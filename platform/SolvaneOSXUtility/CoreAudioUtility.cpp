/*
 * Switches the PulseAudio default output to a named sink, moves the playing streams there, and
 * undoes both later. What is needed for the undo is gathered in a SwitchState, which is kept in
 * memory and in a JSON file before the server is told to change anything but the loading of a
 * missing sink. Restoring takes the copy in memory first and the file otherwise, and drops both
 * only after the server was reached. One mutex guards the two copies and is held during the whole
 * exchange with the server, so a switch and a restore cannot overlap.
 */
#include "SolvaneOSXUtility/CoreAudioUtility.h"
#include "SolvaneOSXUtility/linux/PulseControl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QCoreApplication>
#include <mutex>
#include <optional>

// The default level is warning, so the information messages below, such as a stream that could not
// be moved, show only when the category is turned on.
Q_LOGGING_CATEGORY(lcSolvaneAudio, "tavlo.solvane.audio", QtWarningMsg)

using solvane::PulseControl;
using solvane::PulseSink;

namespace {

// What a switch changed, enough to undo it.
struct SwitchState
{
    QString device;           // the sink name switched to
    QString previousDefault;  // the default sink before the first switch
    bool madeSink = false;    // the null sink was loaded by us
    QJsonObject streams;      // moved sink input index -> its sink name before the move

    QJsonObject toJson() const
    {
        return QJsonObject{{"device", device}, {"previousDefault", previousDefault},
                           {"madeSink", madeSink}, {"streams", streams}};
    }
    // The device name is the one required field, since nothing can be undone without it. Other
    // fields that are missing read as empty or false, which restore() handles as nothing saved.
    static std::optional<SwitchState> fromJson(const QJsonObject &o)
    {
        if (!o.value("device").isString() || o.value("device").toString().isEmpty())
            return std::nullopt;
        SwitchState s;
        s.device = o.value("device").toString();
        s.previousDefault = o.value("previousDefault").toString();
        s.madeSink = o.value("madeSink").toBool();
        s.streams = o.value("streams").toObject();
        return s;
    }
};

// Not recursive: a function that holds it must not call another public function that locks it.
std::mutex g_mutex;
std::optional<SwitchState> g_state; // in memory while this run has switched

std::optional<SwitchState> readStateFile()
{
    QFile file(CoreAudioUtility::stateFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The read is capped at 64 KiB; a longer file is cut off, fails to parse and counts as no
    // saved switch.
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(65536));
    return doc.isObject() ? SwitchState::fromJson(doc.object()) : std::nullopt;
}

bool writeStateFile(const SwitchState &state)
{
    const QString path = CoreAudioUtility::stateFilePath();
    // QSaveFile does not create missing directories, so the path is made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The data goes to a temporary file that replaces the old one at commit(), so an interrupted
    // write leaves the earlier state readable.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(state.toJson()).toJson(QJsonDocument::Compact));
    return file.commit();
}

void removeStateFile()
{
    QFile::remove(CoreAudioUtility::stateFilePath());
}

// Exact names are tried on all sinks before any description, so a sink whose description equals
// another sink's name cannot be picked in its place.
std::optional<PulseSink> findSink(const QList<PulseSink> &sinks, const QString &name)
{
    for (const PulseSink &s : sinks) {
        if (s.name == name)
            return s;
    }
    for (const PulseSink &s : sinks) {
        if (s.description == name)
            return s;
    }
    return std::nullopt;
}

// Used both to load the module and to recognise it again in ourModule(). With a changed format, a
// sink left by an earlier run would no longer be recognised and would stay loaded. For "ZySound"
// it gives "sink_name=ZySound sink_properties=device.description=ZySound".
QString nullSinkArgument(const QString &name)
{
    return QStringLiteral("sink_name=%1 sink_properties=device.description=%1").arg(name);
}

// The module that made the sink, when it is a null sink made for that name.
std::optional<std::uint32_t> ourModule(PulseControl &pulse, const PulseSink &sink)
{
    // Index, module name and argument must all match, so a sink of the same name that was loaded
    // in another way is not unloaded.
    for (const solvane::PulseModule &m : pulse.modules()) {
        if (m.index == sink.ownerModule && m.name == QLatin1String("module-null-sink")
            && m.argument == nullSinkArgument(sink.name))
            return m.index;
    }
    return std::nullopt;
}

// Undoes a switch; false when the server cannot be reached.
bool restore(const SwitchState &state)
{
    std::unique_ptr<PulseControl> pulse = PulseControl::connect();
    if (!pulse) {
        qCWarning(lcSolvaneAudio) << "cannot restore the audio output: no PulseAudio server";
        return false;
    }
    const QList<PulseSink> sinks = pulse->sinks();
    const std::optional<PulseSink> device = findSink(sinks, state.device);
    const std::optional<PulseSink> previous =
        state.previousDefault.isEmpty() ? std::nullopt : findSink(sinks, state.previousDefault);

    // The default goes back only while it is still ours (the user may have picked another).
    const QString current = pulse->defaultSink();
    // If the switched sink has vanished, or the server reports no default, the previous default is
    // set without asking whose choice the current one is.
    if (previous && (!device || current == device->name || current.isEmpty())) {
        if (!pulse->setDefaultSink(previous->name))
            qCWarning(lcSolvaneAudio) << "cannot set the default output back:" << pulse->lastError();
    }

    if (device) {
        for (const solvane::PulseSinkInput &input : pulse->sinkInputs()) {
            // A stream that is no longer on the switched sink was moved elsewhere in the meantime
            // and is left alone.
            if (input.sink != device->index)
                continue;
            QString target = state.streams.value(QString::number(input.index)).toString();
            // Streams that started after the switch have no saved sink, and a saved sink may have
            // been unplugged; both go to the previous default. If that is gone too, the stream is
            // not moved.
            if (target.isEmpty() || !findSink(sinks, target))
                target = previous ? previous->name : QString();
            if (!target.isEmpty() && !pulse->moveSinkInput(input.index, target))
                qCInfo(lcSolvaneAudio) << "cannot move stream" << input.index << "back:" << pulse->lastError();
        }
        // Unloading comes after the moves, because the sink disappears with its module and the
        // streams still on it would lose their output.
        if (state.madeSink) {
            if (const std::optional<std::uint32_t> module = ourModule(*pulse, *device))
                pulse->unloadModule(*module);
        }
    }
    return true;
}

} // namespace

QString CoreAudioUtility::stateFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/tavlo-summit/audio-output-switch.json");
}

void CoreAudioUtility::setupAudioComponents()
{
    {
        // The inner block releases the mutex before restoreAudioComponents() locks it again;
        // calling that with the lock held would deadlock.
        std::lock_guard lock(g_mutex);
        if (g_state)
            return; // switched by this run: nothing left over
        if (!readStateFile())
            return;
    }
    qCInfo(lcSolvaneAudio) << "restoring the audio output left switched by an earlier run";
    restoreAudioComponents();
}

bool CoreAudioUtility::setAudioComponentsTo(const QString &deviceName)
{
    std::lock_guard lock(g_mutex);
    std::unique_ptr<PulseControl> pulse = PulseControl::connect();
    if (!pulse) {
        qCWarning(lcSolvaneAudio) << "cannot switch the audio output: no PulseAudio server";
        return false;
    }
    QList<PulseSink> sinks = pulse->sinks();
    std::optional<PulseSink> device = findSink(sinks, deviceName);

    SwitchState state;
    if (g_state) {
        // A second switch starts from the saved state, so the previous default stays the one from
        // before the first switch and not the sink that the first switch selected.
        state = *g_state;
    } else if (std::optional<SwitchState> left = readStateFile()) {
        state = *left; // a switch nobody restored: keep what it saved
    } else {
        state.previousDefault = pulse->defaultSink();
    }

    if (!device) {
        // Only plain names become sink names (they are a module argument).
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
        if (!plain.match(deviceName).hasMatch()) {
            qCWarning(lcSolvaneAudio) << "no audio output named" << deviceName;
            return false;
        }
        if (pulse->loadModule(QStringLiteral("module-null-sink"), nullSinkArgument(deviceName))
            == 0xFFFFFFFFu) {
            qCWarning(lcSolvaneAudio) << "cannot make the audio output" << deviceName << ":"
                                      << pulse->lastError();
            return false;
        }
        state.madeSink = true;
        // The list read earlier does not contain the new sink, and its index is needed for the
        // stream comparisons below.
        sinks = pulse->sinks();
        device = findSink(sinks, deviceName);
        if (!device)
            return false;
    }
    state.device = device->name;
    // If the target was already the default, there is no other output to go back to. Left in
    // place, the name would make restore() send streams back to the very sink it is about to
    // leave.
    if (state.previousDefault == device->name)
        state.previousDefault.clear();

    // Remember the streams before moving them, and the whole switch before making it.
    const QList<solvane::PulseSinkInput> inputs = pulse->sinkInputs();
    for (const solvane::PulseSinkInput &input : inputs) {
        if (input.sink == device->index)
            continue;
        const QString key = QString::number(input.index);
        // The first saved sink wins. If stream 42 was saved with sink "a" and now plays on "b", a
        // repeated switch still remembers "a".
        if (state.streams.contains(key))
            continue;
        for (const PulseSink &s : sinks) {
            if (s.index == input.sink)
                state.streams.insert(key, s.name);
        }
    }
    // Set before the default and the streams change, so a switch that fails halfway can still be
    // restored. If the file cannot be written, this copy still serves the current run.
    g_state = state;
    if (!writeStateFile(state))
        qCWarning(lcSolvaneAudio) << "cannot remember the audio output switch in" << stateFilePath();

    bool ok = pulse->setDefaultSink(device->name);
    if (!ok)
        qCWarning(lcSolvaneAudio) << "cannot make" << device->name << "the default output:" << pulse->lastError();
    for (const solvane::PulseSinkInput &input : inputs) {
        if (input.sink != device->index && !pulse->moveSinkInput(input.index, device->name))
            qCInfo(lcSolvaneAudio) << "cannot move stream" << input.index << ":" << pulse->lastError();
    }
    // Only the default output decides the result; a stream that could not be moved is just logged.
    return ok;
}

bool CoreAudioUtility::restoreAudioComponents()
{
    std::lock_guard lock(g_mutex);
    std::optional<SwitchState> state = g_state ? g_state : readStateFile();
    if (!state) {
        // A file may exist and still be unreadable as a state; it is removed so that it is not
        // tried again.
        removeStateFile();
        return true;
    }
    // On failure both copies stay, so a later call can try again.
    if (!restore(*state))
        return false;
    g_state.reset();
    removeStateFile();
    return true;
}

bool CoreAudioUtility::isSwitched()
{
    std::lock_guard lock(g_mutex);
    // Looks at memory only: a switch left in the file by an earlier run does not count until
    // setAudioComponentsTo() takes it over.
    return g_state.has_value();
}
