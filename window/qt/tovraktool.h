// The application: the one application object and the modal run of the main window.
#pragma once

#include <QApplication>

class CTovraktoolApp : public QApplication {
 public:
  CTovraktoolApp(int& argc, char** argv);

  // Runs the main window modally until it closes, then gives a job that still runs
  // its closing sequence (bounded). Always false: the program ends afterwards.
  bool InitInstance();
};
