// Saves the test document over and over, alternating two large contents:
//   logpipe_json_saver <times>
#include <cstdlib>
#include <string>

#include "port/testsupport/LogpipeTestDoc.h"

int main(int argc, char** argv) {
    int times = argc > 1 ? std::atoi(argv[1]) : 100;
    testsupport::TestDoc doc(true);
    for (int i = 0; i < times; ++i) {
        doc.alpha = (i % 2) == 0;
        doc.count = doc.alpha ? 1 : 2;
        doc.text.assign(doc.alpha ? 40000 : 60000, doc.alpha ? L'a' : L'b');
        doc.save();
    }
    return 0;
}
