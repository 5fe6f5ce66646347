import { render } from 'preact';
import { bridge, listen, startDragging, windowLabel } from './bridge';
import { installDragRegions } from './foundation/drag-region';
import { refocusOnShow, wrapTabAtEnds } from './foundation/focus';
import { applyHostClass, hostKind } from './foundation/host';
import { markHiddenPage } from './foundation/page-shown';
import { followPageLanguage } from './foundation/page-language';
import { loadConfig } from './foundation/settings';
import { Root } from './root';
import './styles.css';

// Connect at once: the native side sends window state and events only to a connected page.
bridge();
applyHostClass();
markHiddenPage();
installDragRegions(startDragging);
if (hostKind() === 'desktop') {
  wrapTabAtEnds(document);
  refocusOnShow(document);
}
followPageLanguage({ loadConfig, listen });
render(<Root label={windowLabel()} />, document.getElementById('root') as HTMLElement);
