# Serves the update page from its own folder on this computer only
# (http://localhost, which browsers count as secure, unlike a file opened from
# disk) and opens it in Edge or Chrome, which have Web Serial. A plain socket
# rather than HttpListener: no URL reservation, no administrator.
param([int]$Port = 0, [switch]$NoBrowser)
$ErrorActionPreference = 'Stop'
$folder = Split-Path -Parent $MyInvocation.MyCommand.Path
$types = @{ '.html' = 'text/html; charset=utf-8'; '.css' = 'text/css'; '.js' = 'text/javascript';
            '.wasm' = 'application/wasm'; '.fwu' = 'application/octet-stream' }
$listener = [System.Net.Sockets.TcpListener]::new([System.Net.IPAddress]::Loopback, $Port)
$listener.Start()
$url = "http://localhost:$($listener.LocalEndpoint.Port)/"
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
          "Cache-Control: no-cache`r`nConnection: close`r`n`r`n"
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
    while (($line = $reader.ReadLine())) { }
    $path = ($request -split ' ')[1]
    if ($null -eq $path) { continue }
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
