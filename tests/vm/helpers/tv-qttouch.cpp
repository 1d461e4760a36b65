// tv-qttouch: the Qt program of the live cases' Qt stacks, on whichever
// platform and input plugins the environment picks (QT_QPA_PLATFORM,
// QT_QPA_GENERIC_PLUGINS, QT_QPA_FB_NO_LIBINPUT, ...). One window over the
// whole screen; once it is shown it prints "shown W H", then "touch X Y"
// for every touch that begins on it and "mouse X Y" for every mouse button
// press that Qt did not make from a touch, X and Y in the screen's pixels.
// Standard output is line buffered, for a file a test reads while it runs.
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QTouchEvent>

#include <cstdio>

namespace {

class TouchWindow : public QRasterWindow {
protected:
    bool event(QEvent *e) override {
        switch (e->type()) {
        case QEvent::TouchBegin: {
            const auto &points = static_cast<QTouchEvent *>(e)->touchPoints();
            const QPointF at = points.isEmpty() ? QPointF() : points.first().screenPos();
            std::printf("touch %.0f %.0f\n", at.x(), at.y());
            e->accept();
            return true;
        }
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
            // Taken here, so that Qt makes no mouse press of the touch.
            e->accept();
            return true;
        case QEvent::MouseButtonPress: {
            const auto *m = static_cast<QMouseEvent *>(e);
            if (m->source() == Qt::MouseEventNotSynthesized) {
                std::printf("mouse %.0f %.0f\n", m->screenPos().x(), m->screenPos().y());
            }
            return true;
        }
        default:
            return QRasterWindow::event(e);
        }
    }
    void paintEvent(QPaintEvent *) override {
        QPainter(this).fillRect(0, 0, width(), height(), Qt::black);
        if (!shown_) {
            shown_ = true;
            std::printf("shown %d %d\n", width(), height());
        }
    }

private:
    bool shown_ = false;
};

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QGuiApplication app(argc, argv);
    TouchWindow window;
    window.setGeometry(app.primaryScreen()->geometry());
    window.showFullScreen();
    return app.exec();
}
