// A browser download through a hidden link to an object URL. The URL is
// revoked only after `lifetimeMs`, since the browser reads it after the click.
export function clickDownloadLink({ blob, name, document: doc, urlApi, defer, lifetimeMs }) {
  const url = urlApi.createObjectURL(blob);
  const link = doc.createElement('a');
  link.href = url;
  link.download = name;
  link.rel = 'noopener';
  link.hidden = true;
  try {
    doc.body.append(link);
    link.click();
    link.remove();
  } catch (error) {
    urlApi.revokeObjectURL(url);
    throw error;
  }
  defer(() => urlApi.revokeObjectURL(url), lifetimeMs);
}
