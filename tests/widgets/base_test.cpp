#include "support/test_support.h"
#include "widgets/base.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using namespace velloran;

namespace {

ScrollableFrame* frame_with_rows(QWidget* parent, int rows)
{
    auto* frame = new ScrollableFrame(parent);
    auto* column = new QVBoxLayout(frame->inner());
    for (int i = 0; i < rows; ++i) {
        QLabel* row = base::label(frame->inner(), QString("row %1").arg(i));
        row->setObjectName(QString("row%1").arg(i));
        row->setFixedHeight(30);
        column->addWidget(row);
    }
    return frame;
}

} // namespace

class BaseTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        test::reset_data_dir();
        base::apply_theme(*qApp);
    }

    void inner_spans_the_width_and_keeps_its_content_height()
    {
        QWidget window;
        window.resize(400, 300);
        auto* box = new QHBoxLayout(&window);
        ScrollableFrame* shorter = frame_with_rows(&window, 2);
        ScrollableFrame* longer = frame_with_rows(&window, 40);
        box->addWidget(shorter);
        box->addWidget(longer);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QTRY_COMPARE(shorter->inner()->width(), shorter->viewport()->width());
        QCOMPARE(shorter->inner()->height(), shorter->inner()->sizeHint().height());
        QVERIFY(shorter->inner()->height() < shorter->viewport()->height());
        QCOMPARE(shorter->verticalScrollBar()->maximum(), 0);
        QVERIFY(longer->verticalScrollBar()->maximum() > 0);

        // The frame grows wider: rows follow.
        window.resize(600, 300);
        QTRY_COMPARE(shorter->inner()->width(), shorter->viewport()->width());
    }
};

QTEST_MAIN(BaseTest)
#include "base_test.moc"
