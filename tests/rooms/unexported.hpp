// A declaration that no library defines: the export check must miss it.
#pragma once

namespace tilvane {
void notInTheLibrary();
}  // namespace tilvane
