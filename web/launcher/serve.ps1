# Serves the update page from its own folder on this computer only
# (http://127.0.0.1, which browsers count as secure, unlike a file opened from
# disk) and opens it in Edge or Chrome, which have Web Serial. A plain socket
# rather than HttpListener: no URL reservation, no administrator. The address
# stays the same from one start to the next (port 47615, or the next free
# one): the browser remembers the adapter per address.
# The browser is sent to the very address this server holds, 127.0.0.1, never
# to the name localhost: that name leads to ::1 as well, where another program
# could listen on the same port and, answering for the page, inherit the
# browser's permission to the adapter. The port is held exclusively, so that
# no other socket shares it; when it cannot be held, the page is not opened.
param([int]$Port = -1, [switch]$NoBrowser)
$ErrorActionPreference = 'Stop'
$folder = Split-Path -Parent $MyInvocation.MyCommand.Path
$types = @{ '.html' = 'text/html; charset=utf-8'; '.css' = 'text/css'; '.js' = 'text/javascript';
            '.wasm' = 'application/wasm'; '.fwu' = 'application/octet-stream';
            '.sig' = 'application/octet-stream'; '.webmanifest' = 'application/manifest+json';
            '.svg' = 'image/svg+xml' }
# What the page needs and nothing more, as serve.py sends it.
$policy = "Content-Security-Policy: default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; " +
          "object-src 'none'; base-uri 'none'; frame-ancestors 'none'`r`n"
$security = "X-Content-Type-Options: nosniff`r`nReferrer-Policy: no-referrer`r`n"
$default = 47615
function Listen([int]$p) {
  $l = [System.Net.Sockets.TcpListener]::new([System.Net.IPAddress]::Loopback, $p)
  $l.ExclusiveAddressUse = $true
  $l.Start()
  return $l
}
$listener = $null
if ($Port -ge 0) {
  try { $listener = Listen $Port } catch {
    Write-Host "Port $Port is taken by another program, or not allowed. Start it with another -Port."
    exit 1
  }
} else {
  foreach ($p in $default..($default + 20)) {
    try { $listener = Listen $p; break } catch { }
  }
  if ($null -eq $listener) {
    Write-Host "Ports $default to $($default + 20) are all taken by other programs: the page cannot be served."
    exit 1
  }
  if ($listener.LocalEndpoint.Port -ne $default) {
    Write-Host ("Port $default is taken by another program, so the page is served on port " +
      "$($listener.LocalEndpoint.Port). The browser asks again for the adapter at this address.")
  }
}
$served = $listener.LocalEndpoint.Port
$hosts = @("127.0.0.1:$served")
$url = "http://127.0.0.1:$served/"
Write-Host "The update page is at $url"
Write-Host 'Keep this window open while you update; close it when you are done.'
if (-not $NoBrowser) {
  $edge = Join-Path ${env:ProgramFiles(x86)} 'Microsoft\Edge\Application\msedge.exe'
  $chrome = Join-Path $env:ProgramFiles 'Google\Chrome\Application\chrome.exe'
  if (Test-Path $chrome) { Start-Process $chrome $url }
  elseif (Test-Path $edge) { Start-Process $edge $url }
  else { Start-Process $url }
}
function Send($stream, [int]$code, [string]$reason, [string]$type, [byte[]]$body) {
  $head = "HTTP/1.1 $code $reason`r`nContent-Type: $type`r`nContent-Length: $($body.Length)`r`n" +
          $(if ($type -like 'text/html*') { $policy } else { '' }) + $security + "Cache-Control: no-cache`r`nConnection: close`r`n`r`n"
  $bytes = [System.Text.Encoding]::ASCII.GetBytes($head)
  $stream.Write($bytes, 0, $bytes.Length)
  $stream.Write($body, 0, $body.Length)
}
while ($true) {
  $client = $listener.AcceptTcpClient()
  try {
    $stream = $client.GetStream()
    # A browser opens connections ahead that may never carry a request.
    $stream.ReadTimeout = 2000
    $reader = [System.IO.StreamReader]::new($stream, [System.Text.Encoding]::ASCII, $false, 4096, $true)
    $request = $reader.ReadLine()
    $hostName = ''
    while (($line = $reader.ReadLine())) {
      if ($line -match '^Host:\s*(\S+)') { $hostName = $Matches[1].ToLower() }
    }
    $path = ($request -split ' ')[1]
    if ($null -eq $path) { continue }
    # A page of another site that points its own name at this computer (DNS
    # rebinding) sends its name as Host: refused. So is localhost, which
    # another program may answer for too.
    if ($hosts -notcontains $hostName) {
      Send $stream 421 'Misdirected Request' 'text/plain' ([System.Text.Encoding]::ASCII.GetBytes("This server answers only to $url."))
      continue
    }
    $path = [System.Uri]::UnescapeDataString(($path -split '\?')[0]).TrimStart('/')
    if ($path -eq '') { $path = 'index.html' }
    $file = [System.IO.Path]::GetFullPath((Join-Path $folder $path))
    $ext = [System.IO.Path]::GetExtension($file).ToLower()
    # Only the page's own files, never a path out of its folder.
    if ($file.StartsWith($folder + [System.IO.Path]::DirectorySeparatorChar) -and
        $types.ContainsKey($ext) -and (Test-Path -LiteralPath $file -PathType Leaf)) {
      Send $stream 200 'OK' $types[$ext] ([System.IO.File]::ReadAllBytes($file))
    } else {
      Send $stream 404 'Not Found' 'text/plain' ([System.Text.Encoding]::ASCII.GetBytes('not found'))
    }
  } catch {
  } finally {
    $client.Close()
  }
}
