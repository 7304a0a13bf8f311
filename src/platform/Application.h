#pragma once
// The application object: its life-cycle states, the delegate that hears about them, the
// matching notifications, the window's focus, background tasks and URL opening. Ctrl-C and the other signals
// that end a program (SIGHUP, SIGQUIT, SIGTERM, SIGUSR2, SIGXCPU, SIGPWR) and window close end the
// application through will-terminate; a second signal ends the process at once, but not before
// that will-terminate has saved what it keeps (5 s at most), and a third without waiting.
// Main thread only, except terminate().
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat {

class Application;

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(Application&) {}
    virtual void applicationWillResignActive(Application&) {}
    virtual void applicationDidBecomeActive(Application&) {}
    virtual void applicationWillEnterForeground(Application&) {}
    virtual void applicationDidEnterBackground(Application&) {}
    virtual void applicationWillTerminate(Application&) {}
    // The window lost or got back the keyboard focus (see Application::windowDidLoseFocus).
    virtual void applicationWindowDidLoseFocus(Application&) {}
    virtual void applicationWindowDidGainFocus(Application&) {}
};

class Application {
public:
    enum class State { Active, Inactive, Background };
    using BackgroundTaskIdentifier = unsigned long;
    static constexpr BackgroundTaskIdentifier InvalidBackgroundTask = 0;
    // How long background tasks may run once the application is in the background.
    static constexpr double kBackgroundTimeAllowed = 180.0;

    static constexpr const char* DidFinishLaunchingNotification =
        "UIApplicationDidFinishLaunchingNotification";
    static constexpr const char* WillResignActiveNotification = "UIApplicationWillResignActiveNotification";
    static constexpr const char* DidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
    static constexpr const char* WillEnterForegroundNotification =
        "UIApplicationWillEnterForegroundNotification";
    static constexpr const char* DidEnterBackgroundNotification =
        "UIApplicationDidEnterBackgroundNotification";
    static constexpr const char* WillTerminateNotification = "UIApplicationWillTerminateNotification";
    static constexpr const char* WindowDidLoseFocusNotification = "PingPongWindowDidLoseFocusNotification";
    static constexpr const char* WindowDidGainFocusNotification = "PingPongWindowDidGainFocusNotification";
    // How long the window may stay without the focus before the application counts as left:
    // it then resigns active, and becomes active again when the focus comes back.
    static constexpr double kLongAbsence = 300.0;

    static Application& sharedApplication();
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);
    ApplicationDelegate* delegate() const;
    State applicationState() const;

    // Did finish launching, then did become active.
    void launch();
    // True once the delegate's did-finish-launching has returned: the launch notification is then
    // being or has been posted, so whoever waits for it from now on would wait for ever.
    bool hasFinishedLaunching() const;
    // Launches, runs the main run loop until terminate(), and returns the exit status. The
    // ending signals above terminate cleanly (status 0); a second one exits with 128 + the
    // signal once the first one's will-terminate and its save are done, or 1.5 s after it when
    // they are not (a second SIGQUIT by its default action instead: a core dump where they are
    // enabled). One the program's starter
    // set to be ignored (nohup's SIGHUP) stays ignored, except Ctrl-C and SIGTERM.
    int run();
    // Will terminate (delegate, notification, preferences flushed), then the main loop stops.
    // Any thread.
    void terminate(int status = 0);
    bool isTerminating() const;

    // Life-cycle transitions, driven by the window (minimised or hidden, shown again) or by tests.
    void resignActive();
    void becomeActive();
    void enterBackground();
    void enterForeground();

    // The window's keyboard focus, which on a desktop comes and goes all the time: a focus change
    // is not a change of the life cycle. The delegate and the focus notifications hear each
    // change (the game pauses on a loss); the application resigns active only once the focus has
    // stayed away kLongAbsence (on the main run loop's clock), and becomes active again when it
    // comes back after that.
    void windowDidLoseFocus();
    void windowDidGainFocus();
    // The window's focus as it opens (a window manager may give it only later, as an event):
    // taken as it is, heard by no one, as nothing has had the focus yet. Without a window (headless)
    // the focus counts as present.
    void windowDidOpen(bool hasFocus);
    void windowDidClose(); // quietly back to no window: the focus counts as present
    bool windowHasFocus() const;

    BackgroundTaskIdentifier beginBackgroundTask(std::function<void()> expirationHandler);
    void endBackgroundTask(BackgroundTaskIdentifier identifier);
    size_t backgroundTaskCount() const; // tasks begun and not yet ended; any thread
    double backgroundTimeRemaining() const;

    // Records the URL and hands it to the URL opener (xdg-open), whose own output never reaches
    // ours. `done` hears on the main queue whether a program took it (the opener ended with status
    // 0); when none could, one line is logged. Under test (PINGPONG_HOME set or virtual clock)
    // there is no opener unless a test sets one: the URL is only recorded and counts as opened.
    // False for an empty or malformed URL, which is not handed on and not reported to `done`.
    bool openURL(const std::string& url, std::function<void(bool opened)> done = {});
    // The program that opens URLs, looked up on PATH; an empty name: none. nullopt: the default.
    void setURLOpener(std::optional<std::string> program);
    std::vector<std::string> openedURLs() const;
    bool canOpenURL(const std::string& url) const;

private:
    void armAbsence();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
