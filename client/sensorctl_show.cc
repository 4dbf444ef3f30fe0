/*
 * Runs one fetch and writes the result in a single form: the received document, a table or metrics
 * text.
 */
#include <cstdio>

#include "client/exit_status.h"
#include "client/helper_link.h"
#include "client/locale_glyphs.h"
#include "client/metrics_text.h"
#include "client/sensorctl_commands.h"
#include "client/snapshot_fetch.h"
#include "client/snapshot_table.h"
#include "client/standard_output.h"

namespace sensor_helper {

namespace sensorctl {

int show(Form form) {
  HelperLink link;
  std::string document, why;
  sensor_helper::HelperSnapshot snapshot;
  const Status status = fetch(link, &document, &snapshot, &why);
  if (status != kOK) {
    std::fprintf(stderr, "sensorctl: %s\n", why.c_str());
    return status;
  }
  switch (form) {
    case Form::json:
      // fetch has already decoded this text, so a document that does not decode is not printed;
      // the line feed is added because the document goes out as received.
      out(document);
      out("\n");
      break;
    case Form::table:
      out(formatSnapshotTable(snapshot, localeGlyphs()));
      break;
    case Form::metrics:
      out(formatMetrics(snapshot));
      break;
  }
  return finish(kOK);
}

}  // namespace sensorctl

}  // namespace sensor_helper
