#include <QTest>
class CaptureTest : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(CaptureTest)
#include "tst_capture.moc"
