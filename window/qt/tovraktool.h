// The application: the one application object and the modal run of the main window.
#pragma once

#include <QApplication>

#include <optional>
#include <string>

class CTovraktoolApp : public QApplication {
 public:
  CTovraktoolApp(int& argc, char** argv);

  // Runs the main window modally, with `image` (from the command line) in its image
  // box, until it closes, then gives a job that still runs its closing sequence
  // (bounded). Always false: the program ends afterwards.
  bool InitInstance(const std::optional<std::string>& image = std::nullopt);
};
