#include <QTest>
class StoreTest : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(StoreTest)
#include "tst_store.moc"
