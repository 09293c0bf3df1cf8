#pragma once
// The note window's content: the receiver's screen as a live canvas fetched every few seconds
// (the fetch is a closure the portal sets), slides snapped from it with sticker texts, a
// delete mode, a new-note form, the meeting-info labels and the export of the note archive to
// a zip file or to the note-keeping service. Every read and write of the note goes through
// the note archive (ZyNote); the window keeps no copy of the slide list.
#include "ZyNote/Classes/ZyNote.h"
#include "core/Dispatch.h"
#include <QDateTime>
#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>

class NoteTableView;
class QLabel;
class QLineEdit;
class QPushButton;

class ZyNoteViewController : public QWidget
{
    Q_OBJECT
public:
    explicit ZyNoteViewController(QWidget *parent = nullptr);
    ~ZyNoteViewController() override;

    // Injected (see the portal's note item).
    double getImageCycle = 5.0;
    std::function<void()> getImageHandler = [] {};
    std::function<std::optional<QString>()> getUgcTokenHandler = [] { return std::optional<QString>(); };
    std::function<void()> ugcTokenLoginHandler = [] {};
    std::function<void(ZyNoteViewController *)> deallocHandler = [](ZyNoteViewController *) {};
    // The upload waiting for the sign-in the user agreed to: run once when its token comes,
    // then cleared; cleared too when the sign-in page closes without a token.
    std::function<void()> ugcTokenLoginCompleteHandler;
    ZyNote::ExportBeginningHandler exportBeginningHandler;
    ZyNote::ExportDoneHandler exportDoneHandler;
    QString zymeetingHost;
    bool shouldEnableSnap = false;
    std::function<void()> backButtonClosure = [] {};

    // The injected values were set while the view is on screen (the portal sets them once its
    // flip has shown the window): the snap and edit buttons follow shouldEnableSnap again and,
    // while the live canvas runs, an image is asked for at once with the new fetch.
    void injectedValuesDidChange();

    // The live image or the selected slide.
    QImage canvasImage() const { return m_canvasImage; }
    void setCanvasImage(const QImage &image);

    // Timer.
    void startImageTimer();
    void imageTimerTriggered();
    void stopImageTimer();
    bool isImageTimerRunning() const { return m_timer != nullptr; }

    // Actions.
    void snapClicked();
    void backToViewerClicked();
    void snapDeleteClicked();
    void snapItemDeleteClicked(QPushButton *sender);
    void backClicked();
    void editClicked();
    void noteOKClicked();
    void noteCancelClicked();
    void newNoteClicked();
    void newNoteOKClicked();
    void newNoteCancelClicked();
    void exportClicked();
    void ugcTokenUpdate();

    // Slide list.
    int numberOfRows() const;
    QWidget *viewForRow(int row);
    bool shouldSelectRow(int row) const;
    void tableViewSelectionDidChange();
    void reloadData();

    void initBGColor();
    void initInfoLabels();

    // Whether an upload's outcome is a success: an answer with a 2xx status and no error.
    static bool uploadSucceeded(const std::optional<core::HttpResponse> &response, const core::OptionalError &error);

    // How the local export asks where to save: given the window and the proposed name, the
    // completion gets the chosen file, or nothing when the user cancelled.
    using SavePanel = std::function<void(QWidget *window, const QString &name, std::function<void(std::optional<QString>)>)>;
    static void setSavePanel(SavePanel panel);

    // Outlets.
    QLabel *canvasImageView() const { return m_canvasImageView; }
    QWidget *noteView() const { return m_noteView; }
    QLineEdit *noteTextField() const { return m_noteTextField; }
    QPushButton *noteOKButton() const { return m_noteOKButton; }
    QPushButton *noteCancelButton() const { return m_noteCancelButton; }
    QWidget *toolbar() const { return m_toolbar; }
    QPushButton *snapButton() const { return m_snapButton; }
    QPushButton *exportButton() const { return m_exportButton; }
    QPushButton *editButton() const { return m_editButton; }
    QPushButton *newNoteButton() const { return m_newNoteButton; }
    QPushButton *backToViewerButton() const { return m_backToViewerButton; }
    QWidget *meetingInfo() const { return m_meetingInfo; }
    QLabel *titleLabel() const { return m_titleLabel; }
    QLabel *locationLabel() const { return m_locationLabel; }
    QLabel *timeLabel() const { return m_timeLabel; }
    QLabel *dateLabel() const { return m_dateLabel; }
    QPushButton *backButton() const { return m_backButton; }
    QWidget *newNoteView() const { return m_newNoteView; }
    QLineEdit *newNoteNameTextField() const { return m_newNoteNameTextField; }
    std::optional<QDateTime> newNoteDate() const { return m_newNoteDate; }
    QLabel *newNoteDateLabel() const { return m_newNoteDateLabel; }
    QLabel *newNoteTimeLabel() const { return m_newNoteTimeLabel; }
    QLineEdit *newNoteLocationTextField() const { return m_newNoteLocationTextField; }
    QPushButton *newNoteOK() const { return m_newNoteOK; }
    QPushButton *newNoteCancel() const { return m_newNoteCancel; }
    QPushButton *snapDeleteButton() const { return m_snapDeleteButton; }
    QWidget *snapItemsView() const { return m_snapItemsView; }
    NoteTableView *snapItemsList() const { return m_snapItemsList; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showCanvasImage();
    void viewDidLoad();
    void viewWillAppear();
    void viewWillDisappear();
    void enableCreateNoteView(bool enable);
    int selectedRow() const;
    void upload();
    void uploadWithToken(const QString &token);
    std::optional<QString> currentUgcToken() const;
    // The window is back from the sign-in page: the waiting upload runs when a token came,
    // else it is forgotten.
    void signInPageClosed();
    // A sheet telling the user what failed (nothing more when the view has no window).
    void showFailure(const QString &message, const QString &detail);
    void exportToLocal();
    void insertSlideRow(int row);

    QImage m_canvasImage;
    core::DispatchTimerPtr m_timer;
    std::optional<QDateTime> m_newNoteDate;

    QLabel *m_canvasImageView = nullptr;
    QWidget *m_noteView = nullptr;
    QLineEdit *m_noteTextField = nullptr;
    QPushButton *m_noteOKButton = nullptr;
    QPushButton *m_noteCancelButton = nullptr;
    QWidget *m_toolbar = nullptr;
    QPushButton *m_snapButton = nullptr;
    QPushButton *m_exportButton = nullptr;
    QPushButton *m_editButton = nullptr;
    QPushButton *m_newNoteButton = nullptr;
    QPushButton *m_backToViewerButton = nullptr;
    QWidget *m_meetingInfo = nullptr;
    QLabel *m_titleLabel = nullptr;
    QLabel *m_locationLabel = nullptr;
    QLabel *m_timeLabel = nullptr;
    QLabel *m_dateLabel = nullptr;
    QPushButton *m_backButton = nullptr;
    QWidget *m_newNoteView = nullptr;
    QLineEdit *m_newNoteNameTextField = nullptr;
    QLabel *m_newNoteDateLabel = nullptr;
    QLabel *m_newNoteTimeLabel = nullptr;
    QLineEdit *m_newNoteLocationTextField = nullptr;
    QPushButton *m_newNoteOK = nullptr;
    QPushButton *m_newNoteCancel = nullptr;
    QPushButton *m_snapDeleteButton = nullptr;
    QWidget *m_snapItemsView = nullptr;
    NoteTableView *m_snapItemsList = nullptr;
};

// The note window: its content is `note`, made with the window controller.
class ZyNoteWindowController : public QWidget
{
    Q_OBJECT
public:
    explicit ZyNoteWindowController(QWidget *parent = nullptr);
    ~ZyNoteWindowController() override;
    ZyNoteViewController *note() const { return m_note; }

protected:
    // Closing the window is the note's back button: the portal comes back.
    void closeEvent(QCloseEvent *event) override;

private:
    ZyNoteViewController *m_note = nullptr;
};
