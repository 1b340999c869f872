// ES module entry. It re-exports the very objects of the CommonJS entry, so
// that an application (or two of its dependencies) mixing `import` and
// `require` sees one set of classes and instanceof checks agree.
import entry from './index.js';

export const { GatewayClient, GatewayClientError, RadiusLoginState, codes } = entry;
export default entry;
