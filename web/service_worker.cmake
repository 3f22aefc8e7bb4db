# Writes the service worker of the built page (SITE/sw.js) from SOURCE: the
# SHA-256 of each of the page's files (FILES, ;-separated, in SITE) and a
# digest over them all, which names the version's cache.
set(entries "")
set(all "")
foreach(f ${FILES})
  file(SHA256 "${SITE}/${f}" digest)
  string(APPEND entries "\n  '${f}': '${digest}',")
  string(APPEND all "${f} ${digest}\n")
endforeach()
string(SHA256 version "${all}")
string(SUBSTRING "${version}" 0 16 version)
file(READ "${SOURCE}" text)
string(REPLACE "/*PEL_FILES*/{}" "{${entries}\n}" text "${text}")
string(REPLACE "/*PEL_DIGEST*/''" "'${version}'" text "${text}")
file(WRITE "${SITE}/sw.js" "${text}")
