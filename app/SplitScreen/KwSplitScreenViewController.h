#pragma once
// The split-screen sub-view: where this sender's picture sits on a receiver that divides its
// display among senders (full screen, two halves or four quarters). It shows the place the
// receiver reports, sends the user's choice, and can take every sender off the receiver's
// display at once.
#include "Beamwright/KwDataTransmitter.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

class KwDeviceController;

namespace splitscreen {

// One group of places (the quarters, the halves or the full screen): a row of cells, each
// standing for one split mode. A click on a cell reports that cell's mode; which cell shows as
// selected is set from outside.
class PlaceMatrix : public QWidget
{
    Q_OBJECT
public:
    PlaceMatrix(const QString &objectName, const QList<int> &modes, QWidget *parent = nullptr);
    QList<int> modes() const { return m_modes; }
    // Selects the cell of `mode`; no cell when the matrix has none for it.
    void selectMode(int mode);
    // The selected cell's mode, 0 without one.
    int selectedMode() const;
    QToolButton *cellForMode(int mode) const;

signals:
    void modeChosen(int mode);

private:
    QList<int> m_modes;
    QList<QToolButton *> m_cells;
};

// The picture of a place: a screen with the part of `mode` filled.
QPixmap placePicture(int mode, const QSize &size, qreal devicePixelRatio);

} // namespace splitscreen

class KwSplitScreenViewController : public KwTavloWindowedSubViewController
{
    Q_OBJECT
public:
    // The mode that is only stored, never sent.
    static constexpr int kSplitModeStoredOnly = 999;

    KwSplitScreenViewController(QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate);
    ~KwSplitScreenViewController() override;

    void viewWillAppear() override;
    void viewWillDisappear() override {}

    // The mode for a receiver state (screen number, position): 7 full screen, 5 and 6 the
    // halves, 1-4 the quarters, 0 no place. Enables the controls when the state names a split.
    int enumValueFromScreenNumber(uint screenNumber, uint position);

    int splitModePosition() const { return m_splitModePosition; }
    // Stores and sends a mode (nothing when unchanged; 999 is stored only).
    void setSplitModePosition(int mode);
    // Enables or disables the three matrices and the disconnect-all button together, on the
    // main queue.
    void setSplitScreenControlsEnable(bool enable);

    void backButtonClicked();
    void disconnectAll();

    // The receiver reported a new place (screen number, position) of `object`; on the main
    // queue. Reports of any transmitter but the held one are ignored.
    virtual void observeValueForKeyPath(const QString &keyPath, const KwDataTransmitter *object,
                                        uint screenNumber, uint position);

    // The transmitter of the last appearance, the one observed.
    KwDataTransmitterPtr dataTransmitter() const { return m_dataTransmitter; }

    splitscreen::PlaceMatrix *splitScreenMatrixQuad() const { return m_splitScreenMatrixQuad; }
    splitscreen::PlaceMatrix *splitScreenMatrixDuo() const { return m_splitScreenMatrixDuo; }
    splitscreen::PlaceMatrix *splitScreenMatrixSolo() const { return m_splitScreenMatrixSolo; }
    QPushButton *disconnectAllButton() const { return m_disconnectAllButton; }
    QPushButton *backButton() const { return m_backButton; }

private:
    void buildView();
    void showSelectedPlace();
    // Shows the mode of the receiver's own state; nothing is sent and the controls stay as
    // they are.
    void showReceiverState(int mode);
    void stopObserving();
    KwSplitScreenController *currentSplitController() const;

    KwDeviceController *m_deviceController = nullptr;
    KwDataTransmitterPtr m_dataTransmitter;
    QMetaObject::Connection m_observation;
    int m_splitModePosition = 0;

    QPointer<splitscreen::PlaceMatrix> m_splitScreenMatrixQuad;
    QPointer<splitscreen::PlaceMatrix> m_splitScreenMatrixDuo;
    QPointer<splitscreen::PlaceMatrix> m_splitScreenMatrixSolo;
    QPointer<QPushButton> m_disconnectAllButton;
    QPointer<QPushButton> m_backButton;
};
