// One QApplication for every test of the program (the offscreen platform is
// set by the test's environment).
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

namespace viewstest {

class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "views_qt_tests";
    static char* argv[] = {name, nullptr};
    m_app = new QApplication(argc, argv);
  }
  void TearDown() override { delete m_app; }

 private:
  QApplication* m_app = nullptr;
};

}  // namespace viewstest
