// Pictures of every page of the sheet and of the media page's two dialogs,
// with every edition installed, written as PNG under the build folder for a
// person to look at; each must be grabbed and saved without error.
#include "settings_fixture.h"

#include <rigprefs/MausbPages.h>

#include <QDir>
#include <QImage>
#include <QTabWidget>
#include <QTest>

#include <cstdio>

namespace rptest {
namespace {

QString PictureFolder() {
  const QString folder = QStringLiteral(KX_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  return folder;
}

void Save(QWidget& widget, const QString& name) {
  const QImage image = widget.grab().toImage();
  ASSERT_FALSE(image.isNull()) << name.toStdString();
  ASSERT_GT(image.width(), 100);
  ASSERT_GT(image.height(), 100);
  const QString file = PictureFolder() + QLatin1Char('/') + name + QStringLiteral(".png");
  ASSERT_TRUE(image.save(file)) << file.toStdString();
  std::printf("picture: %s (%dx%d)\n", qPrintable(file), image.width(), image.height());
}

TEST_F(ProgramFixture, EveryPageIsGrabbedToPng) {
  InstallOnly({"USB2KX", "USB3KX", "DualHostUSB3KX", "USB4KX", "EHCIKX", "XHCIKX", "Hub3KX", "HubTTKX", "ETRAVO",
               "XTRAVO", "MAUSBKX"});
  ASSERT_TRUE(Start());
  Sheet().resize(1100, 720);
  ASSERT_EQ(Sheet().PageCount(), 8);
  for (int i = 0; i < Sheet().PageCount(); ++i) {
    Sheet().Tabs().setCurrentIndex(i);
    QTest::qWait(10);
    ASSERT_TRUE(Sheet().Page(i).IsCreated());
    Save(Sheet(), QStringLiteral("page%1_%2").arg(i + 1).arg(Sheet().Page(i).TemplateId()));
  }
  rigprefs::TcpPortTable table{{9001, -1}, {9002, 2}};
  rigprefs::CPortNumbersDialog ports(&Sheet(), QStringLiteral("Client Port Numbers"), &table);
  ports.show();
  Save(ports, QStringLiteral("dialog_143_port_numbers"));
  rigprefs::AdvancedTcpSettings settings;
  rigprefs::CAdvancedTCPSettingsDlg advanced(&Sheet(), &settings);
  advanced.show();
  Save(advanced, QStringLiteral("dialog_104_advanced_tcp"));
  EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace rptest
