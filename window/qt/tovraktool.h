// The application: the one application object and the modal run of the main window.
#pragma once

#include <QApplication>

#include <optional>
#include <string>

// The environment value that names the port the window starts with (a script that
// starts a simulated bridge hands its pseudo-terminal over this way); unset or empty:
// the remembered port.
inline constexpr char PORT_ENVIRONMENT[] = "TOVRAKTOOL_PORT";

class CTovraktoolApp : public QApplication {
 public:
  CTovraktoolApp(int& argc, char** argv);

  // Runs the main window modally, with `image` (from the command line) in its image
  // box and `port` (from TOVRAKTOOL_PORT, PORT_ENVIRONMENT) in its port box over the
  // remembered one, until it closes, then gives a job that still runs its closing
  // sequence (bounded). Always false: the program ends afterwards.
  bool InitInstance(const std::optional<std::string>& image = std::nullopt,
                    const std::optional<std::string>& port = std::nullopt);
};
